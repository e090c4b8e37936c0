rer_add_test(test_ui_pipewire_window SOURCES pipewire_window_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan COST 20)
# Drives the program with xdotool on a display of its own (see tests/support/x_display.h).
rer_add_test(test_ui_pipewire_program SOURCES pipewire_program_test.cpp LABELS gui e2e slow no_tsan)
add_dependencies(test_ui_pipewire_program rer-recorder)
rer_add_test(test_ui_hostile_window SOURCES hostile_window_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
# Opens a combo's popup, which grabs the X pointer and keyboard.
set_tests_properties(test_ui_hostile_window PROPERTIES RESOURCE_LOCK x_input)
