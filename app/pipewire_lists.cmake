# Parser of the sound server's list texts (uses GLib's ASCII case folding).
pkg_check_modules(RER_PWLISTS_GLIB REQUIRED IMPORTED_TARGET glib-2.0)
target_sources(rer_app_model PRIVATE pipewire_lists.cpp)
target_link_libraries(rer_app_model PRIVATE PkgConfig::RER_PWLISTS_GLIB)
