# Package settings: a Debian package from the native build (cpack -G DEB),
# a ZIP archive from the 32-bit Windows build (cpack -G ZIP). Both hold what
# cmake --install puts in place.
set(CPACK_PACKAGE_NAME xpmfilter)
set(CPACK_PACKAGE_VENDOR "xpmfilter developers")
set(CPACK_PACKAGE_CONTACT "xpmfilter developers <xpmfilter@localhost>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "XPM image file-format filter module, imaging kernel and the xpmtool converter")
set(CPACK_PACKAGE_DESCRIPTION
    "A filter module that a host imaging toolkit loads to describe, load and save XPM\n\
images, the imaging kernel it runs on, their C headers with a CMake package and a\n\
pkg-config file, and xpmtool, which shows, dumps and converts XPM, BMP and PNG files.")
set(CPACK_PACKAGE_INSTALL_DIRECTORY xpmfilter)
set(CPACK_PACKAGE_CHECKSUM SHA256)

if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME "xpmfilter-${PROJECT_VERSION}-win32")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The package holds shared libraries with a SONAME: record them in a shlibs
  # file (packages built against it then depend on it) and run ldconfig.
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  # Dependencies (libc, libstdc++, libpng for xpmtool) are read from the
  # binaries by dpkg-shlibdeps where it works; otherwise they are stated.
  set(_xpm_shlibdeps_works FALSE)
  find_program(XPMFILTER_DPKG_SHLIBDEPS dpkg-shlibdeps)
  mark_as_advanced(XPMFILTER_DPKG_SHLIBDEPS)
  if(XPMFILTER_DPKG_SHLIBDEPS)
    execute_process(COMMAND ${XPMFILTER_DPKG_SHLIBDEPS} --version
      RESULT_VARIABLE _xpm_rc OUTPUT_QUIET ERROR_QUIET)
    if(_xpm_rc EQUAL 0)
      set(_xpm_shlibdeps_works TRUE)
    endif()
  endif()
  if(_xpm_shlibdeps_works)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
    if(TARGET xpmtool)
      string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", libpng16-16 (>= 1.6.2)")
    endif()
  endif()
endif()

include(CPack)
