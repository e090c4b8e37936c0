# Needs the test support's private sound server, which exists when the tests are built.
if(TARGET rer_test_support)
  rer_add_bench(bench_pipewire_lists SOURCES pipewire_bench.cpp LIBS rer_app_model rer_capture rer_test_support)
endif()
