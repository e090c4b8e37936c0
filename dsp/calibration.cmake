target_sources(rer_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/calibration.cpp)
