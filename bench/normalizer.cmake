rer_add_bench(bench_normalizer SOURCES normalizer_bench.cpp LIBS rer_capture)
