rer_add_bench(bench_meters SOURCES meters_bench.cpp LIBS rer_ui rer_capture)
