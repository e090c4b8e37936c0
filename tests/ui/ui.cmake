# Window tests run GTK in-process; GLib and fontconfig start uninstrumented threads of their own
# (font loading, the GLib worker), which ThreadSanitizer reports as races, so they skip TSan.
rer_add_test(test_ui_main_window SOURCES main_window_test.cpp LIBS rer_ui LABELS gui no_tsan)
# Walks the keyboard focus through the window. On the tests' display there is no window
# manager: the window under the pointer has the X focus, and another test's window shown above
# this one takes it; then Tab stayed on Start (seen with the sound level meter test's window
# up, half the runs). So it runs alone.
set_tests_properties(test_ui_main_window PROPERTIES RESOURCE_LOCK x_input RUN_SERIAL TRUE)
rer_add_test(test_ui_source_lists SOURCES source_lists_test.cpp LIBS rer_ui LABELS gui no_tsan)
# Opens a combo's popup, which grabs the X pointer and keyboard.
set_tests_properties(test_ui_source_lists PROPERTIES RESOURCE_LOCK x_input)
rer_add_test(test_ui_record_controls SOURCES record_controls_test.cpp LIBS rer_ui rer_platform_asio LABELS gui no_tsan)
rer_add_test(test_ui_scope_view SOURCES scope_view_test.cpp LIBS rer_ui)
rer_add_test(test_ui_window_layout SOURCES window_layout_test.cpp LIBS rer_ui LABELS gui no_tsan)

# The real program under X.
rer_add_test(test_ui_recorder_startup SOURCES recorder_startup_test.cpp LABELS gui no_tsan COST 12)
add_dependencies(test_ui_recorder_startup rer-recorder)
rer_add_test(test_ui_desktop_start SOURCES desktop_start_test.cpp LABELS gui no_tsan)
add_dependencies(test_ui_desktop_start rer-recorder)
rer_add_test(test_ui_recorder_e2e SOURCES recorder_e2e_test.cpp LABELS gui e2e slow no_tsan COST 18)
add_dependencies(test_ui_recorder_e2e rer-recorder)
# Drives the program with xdotool on a display of its own (see tests/support/x_display.h).
rer_add_test(test_ui_settings SOURCES settings_test.cpp LIBS rer_ui LABELS gui no_tsan)
# Stop in the real window over PortAudio through the ALSA pulse plugin (a real server).
rer_add_test(test_ui_stop_answer_e2e SOURCES stop_answer_e2e_test.cpp LIBS rer_ui LABELS gui e2e slow no_tsan)
# Dialogs of the real program under a window manager on a display of its own.
rer_add_test(test_ui_dialog_drawing SOURCES dialog_drawing_test.cpp LABELS gui no_tsan)
add_dependencies(test_ui_dialog_drawing rer-recorder)
