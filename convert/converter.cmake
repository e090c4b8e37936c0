pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
target_sources(rer_convert PRIVATE ${CMAKE_CURRENT_LIST_DIR}/converter.cpp ${CMAKE_CURRENT_LIST_DIR}/take_metadata.cpp)
target_link_libraries(rer_convert PUBLIC rer_dsp PRIVATE PkgConfig::FLAC)
