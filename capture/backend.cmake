target_sources(rer_capture PRIVATE audio_types.cpp audio_backend.cpp device_enumeration.cpp)
