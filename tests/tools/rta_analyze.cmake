rer_add_test(rta_analyze_test SOURCES rta_analyze_test.cpp LIBS PkgConfig::SNDFILE)
add_dependencies(rta_analyze_test rer-analyze)
