pkg_check_modules(TEST_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
# A minute under ThreadSanitizer: libebur128 beside the meter at every rate and layout.
rer_add_test(test_dsp_loudness SOURCES loudness_test.cpp LIBS rer_dsp PkgConfig::TEST_EBUR128 LABELS slow)
