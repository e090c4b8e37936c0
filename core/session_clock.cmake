# The millisecond clock of a recording session and its front ends.
target_sources(rer_core PRIVATE session_clock.cpp)
