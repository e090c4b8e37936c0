rer_add_test(asio_jack_test SOURCES asio_jack_test.cpp LIBS rer_capture LABELS e2e slow)
