target_sources(rer_platform_coreaudio PRIVATE
  hresult.cpp
  com.cpp
  wave_format.cpp
  pulse_provider.cpp
  scripted_provider.cpp
)
