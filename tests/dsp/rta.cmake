rer_add_test(test_dsp_rta_bands SOURCES rta_bands_test.cpp LIBS rer_dsp)
