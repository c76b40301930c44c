# Packages, one per install component: Debian packages from the native build
# (cpack -G DEB), ZIP archives from the 32-bit Windows build (cpack -G ZIP).
#
# To add a package: give its install rules a COMPONENT of their own, declare
# it below with xpmfilter_package(), and put what its Debian package needs
# beyond the files (maintainer scripts, triggers, lintian overrides) into
# packaging/deb/<package name>/. tests/install/deb_test.sh and zip_test.sh
# check every package that cpack makes.
#
# Every package carries the licence (LICENSE): a Debian package as
# usr/share/doc/<package>/copyright in Debian's machine-readable format, a
# Windows archive as LICENSE.txt beside a short README.txt.
set(CPACK_PACKAGE_NAME xpmfilter)
set(CPACK_PACKAGE_VENDOR "xpmfilter developers")
set(CPACK_PACKAGE_CONTACT "xpmfilter developers <xpmfilter@localhost>"
    CACHE STRING "Maintainer named in the packages")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package has its own summary (the first line of its description). CPack
# puts this variable before every package's description unless it is its
# default value, so it is set to exactly that.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_NAME} built using CMake")
set(CPACK_PACKAGE_INSTALL_DIRECTORY xpmfilter)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL "")

file(READ ${PROJECT_SOURCE_DIR}/LICENSE _xpm_license)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)
if(WIN32)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
    ${PROJECT_BINARY_DIR}/packaging/windows/README.txt @ONLY)
else()
  # The copyright line gives the Copyright field; the text after it, each
  # line indented and empty lines as " .", the licence paragraph.
  if(NOT _xpm_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(.+)$")
    message(FATAL_ERROR "LICENSE: no \"Copyright (c) ...\" line followed by the licence text")
  endif()
  set(_xpm_copyright_holders "${CMAKE_MATCH_1}")
  string(STRIP "${CMAKE_MATCH_2}" _xpm_license_text)
  string(REPLACE "\n\n" "\n.\n" _xpm_license_text "${_xpm_license_text}")
  string(REPLACE "\n" "\n " _xpm_license_text " ${_xpm_license_text}")
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/deb/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${_xpm_copyright_holders}
License: Expat
${_xpm_license_text}
")
endif()

# xpmfilter_package(COMPONENT <component> DEB <package name> SECTION <section>
#                   SUMMARY <line> DESCRIPTION <text>
#                   [DEPENDS <components>] [ARCHIVE <archive suffix>])
# Declares the package made of one install component. DEPENDS names the
# components it needs: on Debian "Depends: <their package> (= <version>)",
# added to what dpkg-shlibdeps finds from the binaries. ARCHIVE gives the
# Windows archive's name, xpmfilter-<version>-win32-<suffix>.zip (no ZIP
# without it).
function(xpmfilter_package)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT;DEB;SECTION;SUMMARY;DESCRIPTION;ARCHIVE"
                        "DEPENDS")
  string(TOUPPER "${arg_COMPONENT}" _c)
  if(WIN32 AND NOT arg_ARCHIVE)
    return()
  endif()
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${arg_COMPONENT} PARENT_SCOPE)
  set(CPACK_COMPONENT_${_c}_DEPENDS "${arg_DEPENDS}" PARENT_SCOPE)
  set(CPACK_COMPONENT_${_c}_DESCRIPTION "${arg_SUMMARY}" PARENT_SCOPE)
  set(CPACK_ARCHIVE_${_c}_FILE_NAME "xpmfilter-${PROJECT_VERSION}-win32-${arg_ARCHIVE}"
      PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_PACKAGE_NAME ${arg_DEB} PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_PACKAGE_SECTION ${arg_SECTION} PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_DESCRIPTION "${arg_SUMMARY}\n${arg_DESCRIPTION}" PARENT_SCOPE)
  set(_extra_dir ${PROJECT_SOURCE_DIR}/packaging/deb/${arg_DEB})
  set(_extra "")
  foreach(_name preinst postinst prerm postrm triggers)
    if(EXISTS ${_extra_dir}/${_name})
      list(APPEND _extra ${_extra_dir}/${_name})
    elseif(EXISTS ${_extra_dir}/${_name}.in)
      # Scripts that name paths of the build's system: @VARIABLE@ replaced.
      set(_configured ${PROJECT_BINARY_DIR}/packaging/deb/${arg_DEB}/${_name})
      configure_file(${_extra_dir}/${_name}.in ${_configured} @ONLY
        FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                         WORLD_READ WORLD_EXECUTE)
      list(APPEND _extra ${_configured})
    endif()
  endforeach()
  set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_EXTRA "${_extra}" PARENT_SCOPE)
  set(CPACK_DEBIAN_${_c}_PACKAGE_CONTROL_STRICT_PERMISSION ON PARENT_SCOPE)
  if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
      COMPONENT ${arg_COMPONENT})
    install(FILES ${PROJECT_BINARY_DIR}/packaging/windows/README.txt DESTINATION .
      COMPONENT ${arg_COMPONENT})
  else()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/deb/copyright
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${arg_DEB} COMPONENT ${arg_COMPONENT})
  endif()
  # Lintian overrides: the ones of every package, then the package's own.
  if(NOT WIN32)
    file(READ ${PROJECT_SOURCE_DIR}/packaging/deb/common.lintian-overrides _overrides)
    string(REPLACE "@PACKAGE@" "${arg_DEB}" _overrides "${_overrides}")
    if(EXISTS ${_extra_dir}/lintian-overrides)
      file(READ ${_extra_dir}/lintian-overrides _own)
      string(APPEND _overrides "${_own}")
    endif()
    set(_overrides_file ${PROJECT_BINARY_DIR}/packaging/lintian/${arg_DEB})
    file(CONFIGURE OUTPUT ${_overrides_file} CONTENT "${_overrides}" @ONLY)
    install(FILES ${_overrides_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides
      COMPONENT ${arg_COMPONENT})
  endif()
endfunction()

xpmfilter_package(COMPONENT runtime DEB libxpmfilter${PROJECT_VERSION_MAJOR} SECTION libs
  ARCHIVE runtime
  SUMMARY "XPM image file-format filter module and its imaging kernel"
  DESCRIPTION "A filter module that a host imaging toolkit loads to describe, load and\n\
save XPM images, in two builds: libxpmfilter reads by the module's own\n\
rules, libxpmfilter-x11 reads XPM files as X11 programs write them. With\n\
them the imaging kernel they run on, which gives the module and its hosts\n\
files, memory and palette objects (libimgkernel).")
xpmfilter_package(COMPONENT development DEB libxpmfilter-dev SECTION libdevel
  DEPENDS runtime ARCHIVE dev
  SUMMARY "XPM image file-format filter module: development files"
  DESCRIPTION "The C headers of the XPM filter module and of its imaging kernel, the\n\
libraries to link against, a CMake package (find_package(xpmfilter)) and\n\
a pkg-config file (xpmfilter), for writing hosts of the module.")
if(TARGET xpmtool)
  xpmfilter_package(COMPONENT tool DEB xpmtool SECTION graphics
    DEPENDS runtime ARCHIVE xpmtool
    SUMMARY "describe, dump and convert XPM images"
    DESCRIPTION "xpmtool shows what the XPM filter module reads from an XPM file, dumps\n\
the palette and rows it delivers as JSON, and converts between XPM, BMP\n\
and PNG files, many at once if asked.")
endif()
if(TARGET pixbufloader-xpmfilter)
  xpmfilter_package(COMPONENT pixbuf DEB xpmfilter-pixbuf-loader SECTION graphics
    DEPENDS runtime
    SUMMARY "XPM image loader for gdk-pixbuf through the XPM filter module"
    DESCRIPTION "A gdk-pixbuf loader module that reads and writes XPM images through the\n\
XPM filter module, so that GTK programs and other gdk-pixbuf users load\n\
XPM icons with it.")
endif()

if(WIN32)
  # One ZIP per package, all with the same top folder (the package file
  # name), so that archives unpacked into one place make one tree.
  set(CPACK_GENERATOR ZIP)
  set(CPACK_SYSTEM_NAME win32)
  set(CPACK_PACKAGE_FILE_NAME "xpmfilter-${PROJECT_VERSION}-win32")
  set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_COMPONENTS_GROUPING IGNORE)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Packages with shared libraries record them in a shlibs file (packages
  # built against them then depend on them).
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

  # Dependencies on the system's libraries (libc, libstdc++, libpng for
  # xpmtool) are read from the binaries by dpkg-shlibdeps where it works;
  # otherwise they are stated. Our own libraries, which other packages of
  # this build hold, are found in the build tree and left to DEPENDS.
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
    get_target_property(_xpm_kernel_dir imgkernel BINARY_DIR)
    get_target_property(_xpm_module_dir xpmfilter BINARY_DIR)  # both builds
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${_xpm_kernel_dir} ${_xpm_module_dir})
  else()
    set(_xpm_base_depends "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 11)")
    set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "${_xpm_base_depends}")
    set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${_xpm_base_depends}, libpng16-16 (>= 1.6.2)")
  endif()
endif()

include(CPack)
