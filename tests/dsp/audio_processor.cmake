# Direct DFTs as references: over 20 s under ThreadSanitizer.
rer_add_test(test_dsp_fft_window SOURCES fft_window_test.cpp LIBS rer_dsp LABELS slow COST 36)
rer_add_test(test_dsp_analysis SOURCES analysis_test.cpp LIBS rer_dsp)
