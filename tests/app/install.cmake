# The install: cmake --install into a temporary prefix, validated with the desktop's own tools,
# and the Debian package installed and removed with dpkg inside a temporary root. The files
# installed are the same in every configuration, so only the plain build runs it.
if(RER_SANITIZE STREQUAL "")
  rer_add_test(install_test SOURCES install_test.cpp LIBS PkgConfig::GTK3 LABELS install)
  target_compile_definitions(install_test PRIVATE RER_CMAKE="${CMAKE_COMMAND}" RER_CPACK="${CMAKE_CPACK_COMMAND}")
  add_dependencies(install_test rer-recorder rer-record rer-convert rer-analyze)
  set_tests_properties(install_test PROPERTIES LABELS "install;slow")
endif()
