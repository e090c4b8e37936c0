target_sources(rer_platform_asio PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/asio_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/jack_asio_driver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scripted_asio_driver.cpp
)
