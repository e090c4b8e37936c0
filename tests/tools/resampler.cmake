rer_add_test(resampler_e2e_test SOURCES resampler_e2e_test.cpp LABELS e2e slow)
add_dependencies(resampler_e2e_test rer-record)
