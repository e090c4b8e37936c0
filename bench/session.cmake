# Needs the test support's private sound servers, which exist when the tests are built.
if(TARGET rer_test_support)
  rer_add_bench(bench_session SOURCES session_bench.cpp LIBS rer_app_model rer_test_support)
endif()
