rer_add_test(test_tools_resampler_e2e SOURCES resampler_e2e_test.cpp LABELS e2e slow COST 23)
add_dependencies(test_tools_resampler_e2e rer-record)
