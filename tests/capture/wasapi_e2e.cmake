rer_add_test(test_capture_wasapi_e2e SOURCES wasapi_e2e_test.cpp LIBS rer_capture LABELS e2e slow
             PARTS sample_formats=*EverySampleFormat* rest=*-*EverySampleFormat* COST 25)
