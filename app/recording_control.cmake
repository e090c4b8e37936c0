target_sources(rer_app_model PRIVATE ${PROJECT_SOURCE_DIR}/core/recording_control.cpp)
# The recording session layer shared by the window and rer-record: the start record and its
# parsing, the session clock, the status snapshot and its texts, and the session itself.
target_sources(rer_app_model PRIVATE
  ${PROJECT_SOURCE_DIR}/core/start_args.cpp
  ${PROJECT_SOURCE_DIR}/core/session_clock.cpp
  ${PROJECT_SOURCE_DIR}/core/status_snapshot.cpp
  ${PROJECT_SOURCE_DIR}/core/recording_session.cpp
)
