rer_add_test(test_convert_converter SOURCES converter_test.cpp LIBS rer_convert PkgConfig::SNDFILE)
rer_add_test(test_convert_converter_files SOURCES converter_files_test.cpp LIBS rer_convert PkgConfig::SNDFILE)
# Writes and measures two files of over 4 GiB on the test's own thread: ThreadSanitizer has no
# threads to watch there and would only make it ten times slower.
rer_add_test(test_convert_converter_rf64 SOURCES converter_rf64_test.cpp LIBS rer_convert PkgConfig::SNDFILE
             LABELS slow no_tsan)
add_dependencies(test_convert_converter rer-convert)
add_dependencies(test_convert_converter_files rer-convert)
rer_add_test(test_convert_take_description SOURCES take_description_test.cpp LIBS rer_convert)
rer_add_test(test_convert_take_marks SOURCES take_marks_test.cpp LIBS rer_convert)
