# The analysis worker lives with the recording core's sources but runs the engine, so it is
# built into the engine's library (the core library itself does not depend on the engine).
target_sources(rer_dsp PRIVATE ${PROJECT_SOURCE_DIR}/core/analysis_worker.cpp)
