target_sources(rer_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/status_file.cpp)
