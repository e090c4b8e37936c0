target_sources(rer_convert PRIVATE ${CMAKE_CURRENT_LIST_DIR}/converter.cpp)
