rer_add_test(test_tools_pipewire_record SOURCES pipewire_record_test.cpp LABELS e2e slow COST 40)
add_dependencies(test_tools_pipewire_record rer-record)
