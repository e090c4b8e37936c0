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
)
# The About dialog shows the program's version.
set_source_files_properties(main_window.cpp PROPERTIES COMPILE_DEFINITIONS RER_VERSION="${PROJECT_VERSION}")
