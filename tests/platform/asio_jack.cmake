rer_add_test(test_platform_asio_jack SOURCES asio_jack_test.cpp LIBS rer_capture LABELS e2e slow COST 12)
