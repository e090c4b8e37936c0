rer_add_bench(bench_ui SOURCES ui_bench.cpp LIBS rer_ui rer_app_model)
