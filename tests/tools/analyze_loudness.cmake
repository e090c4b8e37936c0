rer_add_test(test_tools_analyze_loudness SOURCES analyze_loudness_test.cpp LIBS PkgConfig::SNDFILE LABELS slow
             COST 30)
add_dependencies(test_tools_analyze_loudness rer-analyze)
