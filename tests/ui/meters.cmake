rer_add_test(ui_meter_view_test SOURCES meter_view_test.cpp LIBS rer_ui)
rer_add_test(ui_meter_window_test SOURCES meter_window_test.cpp LIBS rer_ui rer_platform_asio LABELS gui no_tsan)
rer_add_test(ui_meter_e2e_test SOURCES meter_e2e_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
add_dependencies(ui_meter_e2e_test rer-analyze)
