# The install: cmake --install into a temporary prefix, validated with the desktop's own tools,
# and the Debian package installed and removed with dpkg inside a temporary root. The files
# installed are the same in every configuration, so only the plain build runs it.
if(RER_SANITIZE STREQUAL "")
  rer_add_test(test_app_install SOURCES install_test.cpp LIBS PkgConfig::GTK3 LABELS install slow)
  target_compile_definitions(test_app_install PRIVATE RER_CMAKE="${CMAKE_COMMAND}" RER_CPACK="${CMAKE_CPACK_COMMAND}")
  add_dependencies(test_app_install rer-recorder rer-record rer-convert rer-analyze)
endif()
