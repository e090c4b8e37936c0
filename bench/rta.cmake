rer_add_bench(bench_rta SOURCES rta_bench.cpp LIBS rer_dsp)
