target_sources(rer_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/loudness.cpp ${CMAKE_CURRENT_LIST_DIR}/true_peak.cpp)
# The true-peak interpolator's loops are vectorised (omp simd), and at -O3 its twelve taps are
# unrolled into the vector loop: three times faster than at the build's -O2.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/true_peak.cpp PROPERTIES COMPILE_OPTIONS "-fopenmp-simd;-O3")
