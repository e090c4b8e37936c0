rer_add_test(test_dsp_sound_level_meter SOURCES sound_level_meter_test.cpp LIBS rer_dsp COST 12)
