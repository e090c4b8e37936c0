rer_add_test(test_command_line SOURCES command_line_test.cpp)
add_dependencies(test_command_line rer-record rer-convert)
