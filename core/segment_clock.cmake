target_sources(rer_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/segment_clock.cpp)
