rer_add_test(level_meter_test SOURCES level_meter_test.cpp LIBS rer_capture)
