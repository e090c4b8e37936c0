rer_add_test(test_ui_meter_view SOURCES meter_view_test.cpp LIBS rer_ui)
rer_add_test(test_ui_meter_window SOURCES meter_window_test.cpp LIBS rer_ui rer_platform_asio LABELS gui no_tsan)
rer_add_test(test_ui_meter_e2e SOURCES meter_e2e_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan COST 12)
add_dependencies(test_ui_meter_e2e rer-analyze)
