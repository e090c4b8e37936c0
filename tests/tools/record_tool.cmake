rer_add_test(record_tool_e2e_test SOURCES record_tool_test.cpp LIBS rer_app_model LABELS e2e slow)
add_dependencies(record_tool_e2e_test rer-record)
