rer_add_test(rta_bands_test SOURCES rta_bands_test.cpp LIBS rer_dsp)
