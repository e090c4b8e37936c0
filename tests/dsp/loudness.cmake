pkg_check_modules(TEST_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
rer_add_test(test_dsp_loudness SOURCES loudness_test.cpp LIBS rer_dsp PkgConfig::TEST_EBUR128)
