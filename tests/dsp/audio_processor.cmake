rer_add_test(fft_window_test SOURCES fft_window_test.cpp LIBS rer_dsp)
rer_add_test(analysis_test SOURCES analysis_test.cpp LIBS rer_dsp)
