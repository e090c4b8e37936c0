# The analysis worker runs the engine: the core library builds on the engine's.
target_sources(rer_core PRIVATE analysis_worker.cpp slm_monitor.cpp)
target_link_libraries(rer_core PUBLIC rer_dsp)
