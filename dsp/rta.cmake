target_sources(rer_dsp PRIVATE rta_bands.cpp)
