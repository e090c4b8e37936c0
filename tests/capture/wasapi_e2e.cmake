rer_add_test(wasapi_e2e_test SOURCES wasapi_e2e_test.cpp LIBS rer_capture LABELS e2e slow)
rer_add_test(wasapi_record_tool_e2e_test SOURCES wasapi_record_tool_test.cpp LABELS e2e slow)
add_dependencies(wasapi_record_tool_e2e_test rer-record)
