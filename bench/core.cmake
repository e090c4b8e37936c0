rer_add_bench(bench_audio_processor SOURCES audio_processor_bench.cpp LIBS rer_dsp PkgConfig::FFTW3F)
rer_add_bench(bench_capture_sink SOURCES capture_sink_bench.cpp LIBS rer_app_model)
