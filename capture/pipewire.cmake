# Sound-server lists and loopbacks through libpulse (PulseAudio or PipeWire's pulse server).
target_sources(rer_capture PRIVATE pulse_connection.cpp pulse_list_texts.cpp pipewire_server.cpp pipewire_watch.cpp
  pipewire_loopback.cpp module_args.cpp)
target_link_libraries(rer_capture PUBLIC rer_platform_pulse)
