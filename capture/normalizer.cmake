target_sources(rer_capture PRIVATE sample_normalizer.cpp)
target_link_libraries(rer_capture PRIVATE PkgConfig::SOXR)
