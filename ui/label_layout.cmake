# Label placement shared by the two painters.
target_sources(rer_ui PRIVATE label_layout.cpp)
