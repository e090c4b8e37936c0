rer_add_test(test_tools_record_jack SOURCES record_jack_test.cpp LIBS PkgConfig::JACK LABELS e2e slow COST 20)
add_dependencies(test_tools_record_jack rer-record)
