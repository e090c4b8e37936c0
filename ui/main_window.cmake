# The main window: layout and wiring, status refresh, waveform and spectrum view, source lists,
# record/stop controls, dialogs.
target_sources(rer_ui PRIVATE
  main_window.cpp
  slm_panel.cpp
  status.cpp
  scope_view.cpp
  meter_view.cpp
  view_choice.cpp
  source_lists.cpp
  record_controls.cpp
  dialogs.cpp
  ui_clock.cpp
  image_paint.cpp
  notify.cpp
)
# Desktop notifications (a take that ended by itself).
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
target_link_libraries(rer_ui PUBLIC PkgConfig::LIBNOTIFY)
# The About dialog shows the program's version.
set_source_files_properties(main_window.cpp PROPERTIES COMPILE_DEFINITIONS RER_VERSION="${PROJECT_VERSION}")
target_sources(rer_ui PRIVATE field_flow.cpp)
