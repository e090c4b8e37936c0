rer_add_test(asio_capture_test SOURCES asio_capture_test.cpp LIBS rer_capture LABELS slow)
