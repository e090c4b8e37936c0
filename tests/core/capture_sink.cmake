# These tests link the whole model, whose recording control is built from its own source.
if(EXISTS "${PROJECT_SOURCE_DIR}/core/recording_control.cpp")
  rer_add_test(capture_sink_test SOURCES capture_sink_test.cpp LIBS rer_app_model)
  rer_add_test(recording_pipeline_test SOURCES recording_pipeline_test.cpp LIBS rer_app_model LABELS slow)
endif()
