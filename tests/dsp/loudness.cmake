pkg_check_modules(TEST_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
# libebur128 beside the meter at every rate and layout, on the test's one thread: two minutes
# under ThreadSanitizer, which has no threads to watch there.
rer_add_test(test_dsp_loudness SOURCES loudness_test.cpp LIBS rer_dsp PkgConfig::TEST_EBUR128 LABELS slow no_tsan
             COST 34)
