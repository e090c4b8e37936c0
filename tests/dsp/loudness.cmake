rer_add_test(loudness_test SOURCES loudness_test.cpp LIBS rer_dsp PkgConfig::SNDFILE)
add_dependencies(loudness_test rer-analyze)
