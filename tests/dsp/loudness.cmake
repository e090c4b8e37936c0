pkg_check_modules(TEST_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
rer_add_test(loudness_test SOURCES loudness_test.cpp LIBS rer_dsp PkgConfig::SNDFILE PkgConfig::TEST_EBUR128)
add_dependencies(loudness_test rer-analyze)
