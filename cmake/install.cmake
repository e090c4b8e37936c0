# Installation (cmake --install, scripts/install PREFIX) and the Debian package (cpack -G DEB):
# the program, the three command-line tools, the desktop entry, the icon and the AppStream
# metainfo, in the standard places under the prefix.
include(GNUInstallDirs)

set(RER_APP_ID "org.rer.Recorder")

install(TARGETS rer-recorder rer-record rer-convert rer-analyze RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${PROJECT_SOURCE_DIR}/data/${RER_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rer-recorder)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "rer-recorder")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Rer")
set(CPACK_PACKAGE_CONTACT "Rer developers <rer-recorder@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Audio capture, recording and measurement tool with a GTK 3 window")
set(CPACK_PACKAGE_DESCRIPTION "Records a timed take from a sound card input, the sound server or JACK to \
32-bit float WAV/RF64, shows the live level, waveform and spectrum, and analyses the signal in \
fractional-octave bands.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "sound")
# Dependencies from the shared libraries the executables link (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
