add_executable(rer-convert ${CMAKE_CURRENT_LIST_DIR}/rer_convert.cpp)
target_link_libraries(rer-convert PRIVATE rer_convert rer_core)
