pkg_check_modules(BENCH_EBUR128 REQUIRED IMPORTED_TARGET libebur128)
rer_add_bench(bench_meters SOURCES meters_bench.cpp LIBS rer_ui rer_capture PkgConfig::BENCH_EBUR128)
