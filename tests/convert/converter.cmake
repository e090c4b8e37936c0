rer_add_test(test_convert_converter SOURCES converter_test.cpp LIBS rer_convert PkgConfig::SNDFILE)
rer_add_test(test_convert_converter_rf64 SOURCES converter_rf64_test.cpp LIBS rer_convert PkgConfig::SNDFILE LABELS slow)
