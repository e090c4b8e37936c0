pkg_check_modules(EBUR128 REQUIRED IMPORTED_TARGET libebur128)
target_sources(rer_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/loudness.cpp)
target_link_libraries(rer_dsp PRIVATE PkgConfig::EBUR128)
