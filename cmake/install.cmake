# Install rules, the CMake package, the pkg-config file and the packages.
#
# Layout under the prefix:
#   include/xpmfilter.h              the module's host-facing header
#   include/xpmfilter/imgkernel.h    the imaging kernel's header
#   include/xpmfilter/kernel_interface.h  the kernel functions the module imports
#   lib/libxpmfilter.so.1, lib/libimgkernel.so.1 (bin/*.dll on Windows)
#   bin/xpmtool
#   lib/cmake/xpmfilter/             find_package(xpmfilter CONFIG)
#   lib/pkgconfig/xpmfilter.pc
#   share/man/man1/xpmtool.1.gz, share/bash-completion/completions/xpmtool
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(XPMFILTER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/xpmfilter
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(XPMFILTER_INSTALL_CMAKEDIR)

# Installed programs and libraries find the libraries beside them, wherever
# the prefix lands (a temporary root, /usr from the package, a relocated tree).
if(NOT WIN32)
  file(RELATIVE_PATH _xpm_bin_to_lib
       ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(xpmfilter imgkernel PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET xpmtool)
    set_target_properties(xpmtool PROPERTIES INSTALL_RPATH "$ORIGIN/${_xpm_bin_to_lib}")
  endif()
endif()

set(_xpm_artifacts
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # With --kill-at the linker's import library of xpmfilter.dll loses the
  # stdcall decorations (_fltInfo, not _fltInfo@4), so a host could not link
  # against it. Hosts get one made from the module's .def instead, which maps
  # fltInfo@4 to the export fltInfo, under the name the package records; the
  # linker's one stays out of a normal install.
  install(TARGETS imgkernel EXPORT xpmfilterTargets ${_xpm_artifacts})
  install(TARGETS xpmfilter EXPORT xpmfilterTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT xpmfilter_linker_implib EXCLUDE_FROM_ALL
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(_xpm_host_implib ${CMAKE_CURRENT_BINARY_DIR}/host-implib/libxpmfilter.dll.a)
  add_custom_command(OUTPUT ${_xpm_host_implib}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host-implib
    COMMAND ${CMAKE_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/filter/xpmfilter.def
            --dllname xpmfilter.dll --output-lib ${_xpm_host_implib} --kill-at
    DEPENDS ${PROJECT_SOURCE_DIR}/filter/xpmfilter.def
    COMMENT "Making the import library of xpmfilter.dll for hosts"
    VERBATIM)
  add_custom_target(xpmfilter_host_implib ALL DEPENDS ${_xpm_host_implib})
  install(FILES ${_xpm_host_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR})
else()
  install(TARGETS xpmfilter imgkernel EXPORT xpmfilterTargets ${_xpm_artifacts})
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/xpmfilter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/kernel/imgkernel.h
  ${PROJECT_SOURCE_DIR}/include/xpmfilter/kernel_interface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xpmfilter)

if(TARGET xpmtool)
  install(TARGETS xpmtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  if(NOT WIN32)
    # Debian ships manual pages compressed; gzip -n keeps the file reproducible.
    set(_xpm_man ${PROJECT_SOURCE_DIR}/docs/xpmtool.1)
    find_program(XPMFILTER_GZIP gzip)
    mark_as_advanced(XPMFILTER_GZIP)
    if(XPMFILTER_GZIP)
      set(_xpm_man_gz ${CMAKE_CURRENT_BINARY_DIR}/docs/xpmtool.1.gz)
      add_custom_command(OUTPUT ${_xpm_man_gz}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/docs
        COMMAND sh -c "\"$0\" -9n -c \"$1\" > \"$2\"" ${XPMFILTER_GZIP} ${_xpm_man} ${_xpm_man_gz}
        DEPENDS ${_xpm_man}
        COMMENT "Compressing the manual page"
        VERBATIM)
      add_custom_target(xpmtool_man ALL DEPENDS ${_xpm_man_gz})
      install(FILES ${_xpm_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
      install(FILES ${_xpm_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/xpmtool.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME xpmtool)
  endif()
endif()

# CMake package: imported targets xpmfilter::xpmfilter and xpmfilter::imgkernel.
install(EXPORT xpmfilterTargets
  NAMESPACE xpmfilter::
  DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/xpmfilterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfig.cmake
  INSTALL_DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfigVersion.cmake
  DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR})

# pkg-config file. Natively it is written at install time, so that its
# prefix is the one actually installed into (cmake --install --prefix, or
# /usr when CPack stages the Debian package), not the one known when the
# build was configured. On Windows, where a tree is unpacked anywhere, the
# prefix is found from the file's own place.
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(_xpm_pc_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    # Kept as ${prefix}/... in the file (escaped twice: here and in the install script).
    set(_xpm_pc_${_dir} "\\\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
if(WIN32)
  file(RELATIVE_PATH _xpm_pc_up
       ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
  string(REGEX REPLACE "/$" "" _xpm_pc_up "${_xpm_pc_up}")
  set(_xpm_pc_prefix "\\\${pcfiledir}/${_xpm_pc_up}")
else()
  set(_xpm_pc_prefix "\${CMAKE_INSTALL_PREFIX}")
endif()
install(CODE "
  set(PROJECT_VERSION \"${PROJECT_VERSION}\")
  set(PROJECT_DESCRIPTION \"${PROJECT_DESCRIPTION}\")
  set(XPMFILTER_PC_PREFIX \"${_xpm_pc_prefix}\")
  set(XPMFILTER_PC_LIBDIR \"${_xpm_pc_LIBDIR}\")
  set(XPMFILTER_PC_INCLUDEDIR \"${_xpm_pc_INCLUDEDIR}\")
  # One staging file per destination, so that parallel installs do not meet.
  string(MD5 _key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(_pc \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/\${_key}/xpmfilter.pc\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/xpmfilter.pc.in\" \"\${_pc}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
       TYPE FILE FILES \"\${_pc}\")
")

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)
