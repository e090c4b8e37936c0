rer_add_test(pipewire_window_e2e_test SOURCES pipewire_window_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
rer_add_test(pipewire_program_e2e_test SOURCES pipewire_program_test.cpp LABELS gui e2e slow no_tsan)
add_dependencies(pipewire_program_e2e_test rer-recorder)
# Drives the program with xdotool on a display of its own (see tests/support/x_display.h).
rer_add_test(hostile_window_e2e_test SOURCES hostile_window_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
# Opens a combo's popup, which grabs the X pointer and keyboard.
set_tests_properties(hostile_window_e2e_test PROPERTIES RESOURCE_LOCK x_input)
