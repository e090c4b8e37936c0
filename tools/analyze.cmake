add_executable(rer-analyze ${CMAKE_CURRENT_LIST_DIR}/rer_analyze.cpp)
target_link_libraries(rer-analyze PRIVATE rer_dsp PkgConfig::SNDFILE)
