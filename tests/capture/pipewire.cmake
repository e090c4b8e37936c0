rer_add_test(test_pipewire_server SOURCES pipewire_server_test.cpp LIBS rer_capture LABELS e2e slow)
