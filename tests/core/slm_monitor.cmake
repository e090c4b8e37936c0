rer_add_test(test_core_slm_monitor SOURCES slm_monitor_test.cpp LIBS rer_core rer_test_support COST 13)
