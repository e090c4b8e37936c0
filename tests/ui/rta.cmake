rer_add_test(test_ui_rta_plot SOURCES rta_plot_test.cpp LIBS rer_ui)
rer_add_test(test_ui_rta_window SOURCES rta_window_test.cpp LIBS rer_ui LABELS gui no_tsan)
rer_add_test(test_ui_rta_export SOURCES rta_export_test.cpp LIBS rer_ui PkgConfig::SNDFILE LABELS gui no_tsan)
add_dependencies(test_ui_rta_export rer-analyze)
