rer_add_test(test_tools_record_encoding SOURCES record_encoding_test.cpp LIBS rer_app_model LABELS e2e slow COST 28)
add_dependencies(test_tools_record_encoding rer-record)
