rer_add_test(test_dsp_fft_window SOURCES fft_window_test.cpp LIBS rer_dsp)
rer_add_test(test_dsp_analysis SOURCES analysis_test.cpp LIBS rer_dsp)
