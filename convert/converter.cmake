pkg_check_modules(FLAC REQUIRED IMPORTED_TARGET flac)
target_sources(rer_convert PRIVATE ${CMAKE_CURRENT_LIST_DIR}/converter.cpp ${CMAKE_CURRENT_LIST_DIR}/take_metadata.cpp
  ${CMAKE_CURRENT_LIST_DIR}/take_description.cpp ${CMAKE_CURRENT_LIST_DIR}/take_marks.cpp)
target_link_libraries(rer_convert PUBLIC rer_dsp PRIVATE PkgConfig::FLAC)
# The sample conversion's rounding (lrint) is one instruction only when math functions need not
# set errno; nothing in the converter reads errno after a math function.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/converter.cpp PROPERTIES COMPILE_OPTIONS "-fno-math-errno")
