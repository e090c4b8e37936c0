rer_add_test(test_app_recording_control SOURCES recording_control_test.cpp LIBS rer_app_model rer_platform_asio)
rer_add_test(test_app_recording_session SOURCES recording_session_test.cpp LIBS rer_app_model rer_platform_asio
             COST 19)
add_dependencies(test_app_recording_session rer-convert)
