# The sound level meter's panel painter (the main window's panel, ui/slm_panel.cpp, draws it).
target_sources(rer_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/slm_view.cpp)
