# The Debian package as a user gets it: built with cpack from this build, checked by lintian at
# its default level (and for the hardening it reports only as information), its manual pages
# rendered by man, and --version of every program. Only the plain build: the sanitizer builds
# carry no hardening flags and are never packaged.
if(RER_SANITIZE STREQUAL "")
  rer_add_test(test_app_package SOURCES package_test.cpp LABELS package COST 12)
  target_compile_definitions(test_app_package PRIVATE RER_CPACK="${CMAKE_CPACK_COMMAND}"
                             RER_VERSION="${PROJECT_VERSION}" RER_PACKAGE_MAINTAINER="${RER_PACKAGE_MAINTAINER}")
  add_dependencies(test_app_package rer-recorder rer-record rer-convert rer-analyze rer_compressed_docs)
  # cpack installs the whole build into its staging folder, as install_test does.
  set_tests_properties(test_app_package PROPERTIES RESOURCE_LOCK cpack)
endif()
