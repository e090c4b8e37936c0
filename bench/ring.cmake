rer_add_bench(bench_ring SOURCES ring_bench.cpp LIBS rer_core)
