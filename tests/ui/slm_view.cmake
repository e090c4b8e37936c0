rer_add_test(test_ui_slm_view SOURCES slm_view_test.cpp LIBS rer_ui)
