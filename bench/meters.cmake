pkg_check_modules(BENCH_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
rer_add_bench(bench_meters SOURCES meters_bench.cpp LIBS rer_ui rer_capture rer_core rer_dsp PkgConfig::BENCH_EBUR128)
