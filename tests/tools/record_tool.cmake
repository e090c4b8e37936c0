rer_add_test(test_tools_record_tool SOURCES record_tool_test.cpp LIBS rer_app_model LABELS e2e slow COST 40)
add_dependencies(test_tools_record_tool rer-record)
rer_add_test(test_tools_record_channels SOURCES record_channels_test.cpp LIBS PkgConfig::SNDFILE LABELS e2e slow
             PARTS pulseaudio=*PulseAudio* pipewire=*-*PulseAudio* COST 45)
add_dependencies(test_tools_record_channels rer-record rer-convert)
rer_add_test(test_tools_record_length SOURCES record_length_test.cpp LABELS e2e slow COST 40)
add_dependencies(test_tools_record_length rer-record)
rer_add_test(test_tools_record_markers SOURCES record_markers_test.cpp LIBS PkgConfig::SNDFILE LABELS e2e slow
             PARTS portaudio_stall=*StallOfPortAudios* server_stall=*StallPastTheServers* rest=*-*Stall* COST 25)
add_dependencies(test_tools_record_markers rer-record rer-convert)
