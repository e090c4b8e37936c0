target_sources(rer_capture PRIVATE sample_normalizer.cpp)
