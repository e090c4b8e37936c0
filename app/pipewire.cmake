# The model's sound-server loopback operations.
target_sources(rer_app_model PRIVATE pipewire_model.cpp)
