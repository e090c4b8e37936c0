target_sources(rer_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/level_meter.cpp)
