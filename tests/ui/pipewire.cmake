rer_add_test(pipewire_window_e2e_test SOURCES pipewire_window_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
rer_add_test(pipewire_program_e2e_test SOURCES pipewire_program_test.cpp LABELS gui e2e slow no_tsan)
add_dependencies(pipewire_program_e2e_test rer-recorder)
# Drives the program with xdotool on a display of its own (see tests/support/x_display.h).
