# The sound level meter's panel painter (not yet wired into the main window).
target_sources(rer_ui PRIVATE ${CMAKE_CURRENT_LIST_DIR}/slm_view.cpp)
