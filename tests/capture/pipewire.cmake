rer_add_test(test_capture_pipewire_server SOURCES pipewire_server_test.cpp LIBS rer_capture LABELS e2e slow COST 18)
rer_add_test(test_capture_module_args SOURCES module_args_test.cpp LIBS rer_capture)
