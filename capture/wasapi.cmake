target_sources(rer_capture PRIVATE wasapi_capture.cpp)
