target_sources(rer_capture PRIVATE audio_types.cpp audio_backend.cpp take_format.cpp portaudio_device_list.cpp)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
target_link_libraries(rer_capture PUBLIC PkgConfig::ALSA)
# The backend silences libjack's messages for its probes.
target_link_libraries(rer_capture PRIVATE PkgConfig::JACK)
