rer_add_test(ui_slm_view_test SOURCES slm_view_test.cpp LIBS rer_ui)
