# The sound server's lists, their watch and the loopbacks this program creates.
target_sources(rer_app_model PRIVATE server_loopbacks.cpp)
