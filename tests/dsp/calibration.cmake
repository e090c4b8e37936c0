rer_add_test(test_dsp_calibration SOURCES calibration_test.cpp LIBS rer_dsp)
