# Installation (cmake --install, scripts/install PREFIX) and the Debian package (cpack -G DEB):
# the program, the three command-line tools, their manual pages, the desktop entry, the icon,
# the AppStream metainfo, and the package's copyright file and changelog, in the standard places
# under the prefix.
include(GNUInstallDirs)

set(RER_APP_ID "org.rer.Recorder")
set(RER_PROGRAMS rer-recorder rer-record rer-convert rer-analyze)

# Who answers for the package: its Maintainer field and the signature of its changelog. The
# default is a placeholder that lintian rejects (bogus-mail-host); a package that leaves this
# machine is configured with a real address, for example
#   cmake -DRER_PACKAGE_MAINTAINER="Jane Doe <jane@example.org>" ...
set(RER_PACKAGE_MAINTAINER "Rer developers <rer-recorder@localhost>"
    CACHE STRING "Maintainer of the Debian package: \"Name <address>\"")

# --version of every program.
foreach(program IN LISTS RER_PROGRAMS)
  target_compile_definitions(${program} PRIVATE RER_VERSION="${PROJECT_VERSION}")
endforeach()

# Debian's hardening flags (stack protector, fortified sources, format checks, read-only
# relocations, immediate binding) from dpkg-buildflags, for the programs that go into the
# package. Only the plain build: the sanitizers bring their own instrumentation, and fortified
# sources get in the way of AddressSanitizer's interceptors.
find_program(RER_DPKG_BUILDFLAGS dpkg-buildflags)
if(RER_SANITIZE STREQUAL "" AND RER_DPKG_BUILDFLAGS)
  set(rer_hardening_env DEB_BUILD_MAINT_OPTIONS=hardening=+all)
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env ${rer_hardening_env} ${RER_DPKG_BUILDFLAGS} --get ${kind}
                    OUTPUT_VARIABLE rer_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(rer_flags UNIX_COMMAND "${rer_flags}")
    set(rer_${kind} ${rer_flags})
  endforeach()
  # Optimisation, debug information and warnings stay the build type's; only the hardening is
  # taken over.
  set(rer_compile ${rer_CPPFLAGS} ${rer_CXXFLAGS})
  list(FILTER rer_compile INCLUDE REGEX "^(-D_FORTIFY_SOURCE|-fstack-protector|-fstack-clash-protection|-fcf-protection|-Wformat|-Werror=format-security)")
  list(FILTER rer_LDFLAGS INCLUDE REGEX "^-Wl,-z,")
  foreach(program IN LISTS RER_PROGRAMS)
    target_compile_options(${program} PRIVATE ${rer_compile})
    target_link_options(${program} PRIVATE ${rer_LDFLAGS})
  endforeach()
  # The libraries the programs link are compiled with the same protection.
  foreach(library rer_core rer_dsp rer_capture rer_convert rer_ui rer_app_model rer_platform_text
                  rer_platform_coreaudio rer_platform_asio)
    if(TARGET ${library})
      target_compile_options(${library} PRIVATE ${rer_compile})
    endif()
  endforeach()
endif()

install(TARGETS ${RER_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
set(RER_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/rer-recorder)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/data/copyright DESTINATION ${RER_DOC_DIR})

# Manual pages and the changelog are installed compressed, as Debian wants them: gzip -9n (no
# name, no time stamp in the header, so the same sources give the same package).
find_program(RER_GZIP gzip REQUIRED)
set(rer_generated ${PROJECT_BINARY_DIR}/data)
set(rer_compressed "")
foreach(program IN LISTS RER_PROGRAMS)
  configure_file(${PROJECT_SOURCE_DIR}/data/man/${program}.1 ${rer_generated}/${program}.1 @ONLY)
  list(APPEND rer_compressed ${program}.1)
endforeach()
# A package version without a Debian revision is a native package: its changelog is changelog.gz.
configure_file(${PROJECT_SOURCE_DIR}/data/changelog.in ${rer_generated}/changelog @ONLY)
list(APPEND rer_compressed changelog)
set(rer_gz_files "")
foreach(name IN LISTS rer_compressed)
  add_custom_command(OUTPUT ${rer_generated}/${name}.gz
                     COMMAND ${RER_GZIP} -9nc ${rer_generated}/${name} > ${rer_generated}/${name}.gz
                     DEPENDS ${rer_generated}/${name}
                     COMMENT "Compressing ${name}" VERBATIM)
  list(APPEND rer_gz_files ${rer_generated}/${name}.gz)
endforeach()
add_custom_target(rer_compressed_docs ALL DEPENDS ${rer_gz_files})
foreach(program IN LISTS RER_PROGRAMS)
  install(FILES ${rer_generated}/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${rer_generated}/changelog.gz DESTINATION ${RER_DOC_DIR})

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "rer-recorder")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Rer")
set(CPACK_PACKAGE_CONTACT "${RER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Audio capture, recording and measurement tool with a GTK 3 window")
# Lines of at most 80 columns, as Debian's description format asks.
set(CPACK_PACKAGE_DESCRIPTION "Records a timed take from a sound card input, the sound server or JACK
to 32-bit float WAV/RF64, shows the live level, waveform and spectrum,
and analyses the signal in fractional-octave bands.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# Dependencies from the shared libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The logger's systemd user unit. Installed, it names rer-record without a folder (systemd finds
# it in /usr/bin or /usr/local/bin, so the package and a local install share one file); a copy
# naming the build's rer-record lets the tests verify it before anything is installed.
set(RER_UNIT_RECORD rer-record)
configure_file(${PROJECT_SOURCE_DIR}/data/rer-record.service.in ${rer_generated}/rer-record.service @ONLY)
set(RER_UNIT_RECORD ${PROJECT_BINARY_DIR}/tools/rer-record)
configure_file(${PROJECT_SOURCE_DIR}/data/rer-record.service.in ${rer_generated}/build/rer-record.service @ONLY)
install(FILES ${rer_generated}/rer-record.service DESTINATION lib/systemd/user)
