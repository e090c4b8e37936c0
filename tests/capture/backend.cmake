rer_add_test(test_capture_audio_backend SOURCES audio_backend_test.cpp LIBS rer_capture)
rer_add_test(test_capture_audio_backend_pulse SOURCES audio_backend_pulse_test.cpp LIBS rer_capture LABELS e2e slow
             COST 16)
rer_add_test(test_capture_audio_backend_asio SOURCES audio_backend_asio_test.cpp LIBS rer_capture)
rer_add_test(test_capture_capture_lost SOURCES capture_lost_test.cpp LIBS rer_capture)
