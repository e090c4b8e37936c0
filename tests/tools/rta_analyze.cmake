rer_add_test(test_tools_rta_analyze SOURCES rta_analyze_test.cpp LIBS PkgConfig::SNDFILE)
add_dependencies(test_tools_rta_analyze rer-analyze)
