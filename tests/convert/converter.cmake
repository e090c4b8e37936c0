rer_add_test(test_convert_converter SOURCES converter_test.cpp LIBS rer_convert PkgConfig::SNDFILE)
rer_add_test(test_convert_converter_files SOURCES converter_files_test.cpp LIBS rer_convert PkgConfig::SNDFILE)
# Writes and measures two files of over 4 GiB on the test's own thread, mostly file I/O and the
# real readers: the sanitizers would find nothing there that test_convert_converter's RF64 header
# cases miss, and make it up to ten times slower; it runs in the plain build.
rer_add_test(test_convert_converter_rf64 SOURCES converter_rf64_test.cpp LIBS rer_convert PkgConfig::SNDFILE
             LABELS slow plain_only PARTS plain=*Plain broadcast_wav=*-*Plain COST 57)
add_dependencies(test_convert_converter rer-convert)
add_dependencies(test_convert_converter_files rer-convert)
rer_add_test(test_convert_take_description SOURCES take_description_test.cpp LIBS rer_convert)
rer_add_test(test_convert_take_marks SOURCES take_marks_test.cpp LIBS rer_convert)
