# Recording control, and the recording session layer shared by the window and rer-record: the
# start record and its parsing, the status snapshot and its texts, and the session itself.
target_sources(rer_app_model PRIVATE
  recording_control.cpp
  start_args.cpp
  status_snapshot.cpp
  recording_session.cpp
)
