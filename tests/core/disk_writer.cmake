rer_add_test(disk_writer_test SOURCES disk_writer_test.cpp LIBS rer_core)
