target_sources(rer_dsp PRIVATE ${CMAKE_CURRENT_LIST_DIR}/audio_processor.cpp ${CMAKE_CURRENT_LIST_DIR}/fft_plan.cpp)
