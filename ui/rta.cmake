target_sources(rer_ui PRIVATE rta.cpp rta_plot.cpp)
