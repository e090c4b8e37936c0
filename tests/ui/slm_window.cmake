rer_add_test(test_ui_slm_window SOURCES slm_window_test.cpp LIBS rer_ui rer_platform_asio LABELS gui no_tsan)
