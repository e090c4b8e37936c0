rer_add_test(test_sound_servers SOURCES sound_servers_test.cpp LABELS e2e)
