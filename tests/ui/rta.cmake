rer_add_test(rta_plot_test SOURCES rta_plot_test.cpp LIBS rer_ui)
rer_add_test(rta_window_test SOURCES rta_window_test.cpp LIBS rer_ui LABELS gui no_tsan)
rer_add_test(rta_export_test SOURCES rta_export_test.cpp LIBS rer_ui PkgConfig::SNDFILE LABELS gui no_tsan)
add_dependencies(rta_export_test rer-analyze)
