add_executable(rer-record ${CMAKE_CURRENT_LIST_DIR}/rer_record.cpp)
target_link_libraries(rer-record PRIVATE rer_app_model rer_capture rer_core rer_dsp)
