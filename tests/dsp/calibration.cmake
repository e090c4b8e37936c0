rer_add_test(calibration_test SOURCES calibration_test.cpp LIBS rer_dsp)
