target_sources(rer_capture PRIVATE sample_normalizer.cpp)
target_link_libraries(rer_capture PRIVATE PkgConfig::SOXR)
# The decoder's loops carry "omp simd"; the flag needs no OpenMP runtime.
target_compile_options(rer_capture PRIVATE -fopenmp-simd)
