# The recording core's capture sink: the one consumer of every normalized block.
target_sources(rer_app_model PRIVATE capture_sink.cpp)
