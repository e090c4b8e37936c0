rer_add_test(rta_plot_test SOURCES rta_plot_test.cpp LIBS rer_ui)
rer_add_test(rta_window_test SOURCES rta_window_test.cpp LIBS rer_ui LABELS gui no_tsan)
