target_sources(rer_app_model PRIVATE ${PROJECT_SOURCE_DIR}/core/recording_control.cpp)
