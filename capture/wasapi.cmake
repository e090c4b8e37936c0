target_sources(rer_capture PRIVATE
  wasapi_capture.cpp
  wasapi_packet.cpp
  wasapi_endpoints.cpp
)
