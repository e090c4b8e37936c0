rer_add_test(wasapi_e2e_test SOURCES wasapi_e2e_test.cpp LIBS rer_capture LABELS e2e slow)
