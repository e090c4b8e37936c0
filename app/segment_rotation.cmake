target_sources(rer_app_model PRIVATE ${CMAKE_CURRENT_LIST_DIR}/segment_rotation.cpp)
