rer_add_test(file_safety_test SOURCES file_safety_test.cpp LIBS rer_core)
