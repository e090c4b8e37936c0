rer_add_test(test_core_ring_buffer SOURCES ring_buffer_test.cpp LIBS rer_core)
rer_add_test(test_core_event_log SOURCES event_log_test.cpp LIBS rer_core)
rer_add_test(test_core_data_signal SOURCES data_signal_test.cpp LIBS rer_core)
