target_sources(rer_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/vector_kernels.cpp)
# The plain form of the float test carries "omp simd"; the flag needs no OpenMP runtime.
target_compile_options(rer_core PRIVATE -fopenmp-simd)
