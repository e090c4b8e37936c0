rer_add_bench(bench_rta_plot SOURCES rta_plot_bench.cpp LIBS rer_ui rer_dsp)
