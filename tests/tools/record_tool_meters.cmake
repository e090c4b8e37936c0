rer_add_test(test_tools_record_tool_meters SOURCES record_tool_meters_test.cpp LABELS e2e slow COST 14)
add_dependencies(test_tools_record_tool_meters rer-record rer-analyze)
