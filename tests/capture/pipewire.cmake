rer_add_test(test_pipewire_server SOURCES pipewire_server_test.cpp LIBS rer_capture LABELS e2e slow)
rer_add_test(capture_module_args_test SOURCES module_args_test.cpp LIBS rer_capture)
