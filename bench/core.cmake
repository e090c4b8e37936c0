rer_add_bench(bench_audio_processor SOURCES audio_processor_bench.cpp LIBS rer_dsp PkgConfig::FFTW3F)
# The sink benchmark links the whole model, whose recording control is built from its own source.
if(EXISTS "${PROJECT_SOURCE_DIR}/core/recording_control.cpp")
  rer_add_bench(bench_capture_sink SOURCES capture_sink_bench.cpp LIBS rer_app_model)
endif()
