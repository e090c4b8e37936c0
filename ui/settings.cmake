# Remembered settings of both windows.
target_sources(rer_ui PRIVATE settings.cpp)
