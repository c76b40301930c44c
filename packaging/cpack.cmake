# The Windows archives: one ZIP per install component from the 32-bit
# Windows build (cpack -G ZIP). Debian packages are made from the source
# package in debian/ (dpkg-buildpackage), not here.
#
# To add an archive: give its install rules a COMPONENT of their own and
# declare it below with xpmfilter_archive(). tests/install/zip_test.sh checks
# every archive that cpack makes.
#
# The archives unpack side by side into one tree, so no two of them hold
# the same file: the runtime archive, which the others need, carries the
# README.txt and LICENSE.txt of the tree; each other archive carries the
# licence as doc/<archive>/LICENSE.txt.
if(NOT WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME xpmfilter)
set(CPACK_PACKAGE_VENDOR "xpmfilter developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_INSTALL_DIRECTORY xpmfilter)
set(CPACK_PACKAGE_CHECKSUM SHA256)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL "")

configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
  ${PROJECT_BINARY_DIR}/packaging/windows/README.txt @ONLY)

# xpmfilter_archive(COMPONENT <component> ARCHIVE <suffix> SUMMARY <line>)
# The archive xpmfilter-<version>-win32-<suffix>.zip of one install
# component. Its README and licence are installed only for the archive
# (EXCLUDE_FROM_ALL): a plain install writes no packaging files.
function(xpmfilter_archive)
  cmake_parse_arguments(PARSE_ARGV 0 arg "" "COMPONENT;ARCHIVE;SUMMARY" "")
  string(TOUPPER "${arg_COMPONENT}" _c)
  set(CPACK_COMPONENTS_ALL ${CPACK_COMPONENTS_ALL} ${arg_COMPONENT} PARENT_SCOPE)
  set(CPACK_COMPONENT_${_c}_DESCRIPTION "${arg_SUMMARY}" PARENT_SCOPE)
  set(CPACK_ARCHIVE_${_c}_FILE_NAME "xpmfilter-${PROJECT_VERSION}-win32-${arg_ARCHIVE}"
      PARENT_SCOPE)
  if(arg_COMPONENT STREQUAL "runtime")
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt
      COMPONENT ${arg_COMPONENT} EXCLUDE_FROM_ALL)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/windows/README.txt DESTINATION .
      COMPONENT ${arg_COMPONENT} EXCLUDE_FROM_ALL)
  else()
    install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION doc/${arg_ARCHIVE}
      RENAME LICENSE.txt COMPONENT ${arg_COMPONENT} EXCLUDE_FROM_ALL)
  endif()
endfunction()

xpmfilter_archive(COMPONENT runtime ARCHIVE runtime
  SUMMARY "XPM image file-format filter module (both builds) and its imaging kernel")
xpmfilter_archive(COMPONENT development ARCHIVE dev
  SUMMARY "XPM image file-format filter module: development files")
if(TARGET xpmtool)
  xpmfilter_archive(COMPONENT tool ARCHIVE xpmtool
    SUMMARY "describe, dump and convert XPM images")
endif()

# One ZIP per archive, all with the same top folder (the package file name),
# so that archives unpacked into one place make one tree.
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win32)
set(CPACK_PACKAGE_FILE_NAME "xpmfilter-${PROJECT_VERSION}-win32")
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)

include(CPack)
