target_sources(rer_capture PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asio_capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/asio_device_list.cpp
)
