rer_add_test(test_tools_logger SOURCES logger_test.cpp LIBS rer_app_model LABELS e2e slow)
add_dependencies(test_tools_logger rer-record)
