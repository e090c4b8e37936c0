target_sources(rer_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/level_meter.cpp)
# The meter's loops carry "omp simd" (vectorised reductions); the flag needs no OpenMP runtime.
target_compile_options(rer_core PRIVATE -fopenmp-simd)
