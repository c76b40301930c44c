# Install rules, the CMake package, the pkg-config files and the Windows archives.
#
# Layout under the prefix, in GNUInstallDirs' folders as given (lib stands
# for CMAKE_INSTALL_LIBDIR: lib/<multiarch triplet> for the prefix /usr on
# Debian and its derivatives, lib elsewhere, or what the packager chose):
#   include/xpmfilter.h              the module's host-facing header
#   include/xpmfilter/imgkernel.h    the imaging kernel's header
#   include/xpmfilter/kernel_interface.h  the kernel functions the module imports
#   lib/libxpmfilter.so.1, lib/libxpmfilter-x11.so.1, lib/libxpmfilter-kernel.so.1
#                                    (bin/*.dll on Windows)
#   bin/xpmtool
#   lib/cmake/xpmfilter/             find_package(xpmfilter CONFIG)
#   lib/pkgconfig/xpmfilter.pc, lib/pkgconfig/xpmfilter-x11.pc
#   share/man/man1/xpmtool.1.gz, share/bash-completion/completions/xpmtool
#
# Every file belongs to one component, and each component is one package
# (debian/control) or Windows archive (packaging/cpack.cmake): runtime (both
# builds of the module and the kernel), development (headers, link-time
# files, CMake package, pkg-config files), tool (xpmtool with its manual
# page and completion) and pixbuf (the gdk-pixbuf loader).

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(XPMFILTER_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/xpmfilter
    CACHE STRING "Where the CMake package files go, relative to the prefix")
mark_as_advanced(XPMFILTER_INSTALL_CMAKEDIR)

# With XPMFILTER_INSTALL_RPATH, installed programs and libraries find the
# libraries beside them wherever the prefix lands (a temporary root, a moved
# tree). Without it they carry no run path, as a distribution's do: the
# libraries are found in the dynamic loader's folders.
if(NOT WIN32 AND XPMFILTER_INSTALL_RPATH)
  file(RELATIVE_PATH _xpm_bin_to_lib
       ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set_target_properties(xpmfilter xpmfilter-x11 imgkernel PROPERTIES INSTALL_RPATH "$ORIGIN")
  if(TARGET xpmtool)
    set_target_properties(xpmtool PROPERTIES INSTALL_RPATH "$ORIGIN/${_xpm_bin_to_lib}")
  endif()
endif()

set(_xpm_artifacts
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(WIN32)
  # With --kill-at the linker's import library of xpmfilter.dll loses the
  # stdcall decorations (_fltInfo, not _fltInfo@4), so a host could not link
  # against it. Hosts get one made from the module's .def instead, which maps
  # fltInfo@4 to the export fltInfo, under the name the package records; the
  # linker's one stays out of a normal install.
  install(TARGETS imgkernel EXPORT xpmfilterTargets ${_xpm_artifacts})
  foreach(_module xpmfilter xpmfilter-x11)
    install(TARGETS ${_module} EXPORT xpmfilterTargets
      RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
      ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT xpmfilter_linker_implib EXCLUDE_FROM_ALL
      INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
    set(_xpm_host_implib ${CMAKE_CURRENT_BINARY_DIR}/host-implib/lib${_module}.dll.a)
    add_custom_command(OUTPUT ${_xpm_host_implib}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/host-implib
      COMMAND ${CMAKE_DLLTOOL} --input-def ${PROJECT_SOURCE_DIR}/filter/xpmfilter.def
              --dllname ${_module}.dll --output-lib ${_xpm_host_implib} --kill-at
      DEPENDS ${PROJECT_SOURCE_DIR}/filter/xpmfilter.def
      COMMENT "Making the import library of ${_module}.dll for hosts"
      VERBATIM)
    add_custom_target(${_module}_host_implib ALL DEPENDS ${_xpm_host_implib})
    install(FILES ${_xpm_host_implib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  endforeach()
else()
  install(TARGETS xpmfilter xpmfilter-x11 imgkernel EXPORT xpmfilterTargets ${_xpm_artifacts})
endif()
# The headers a host includes (a new one is one more file here), all in
# the development component.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME development)
install(FILES ${PROJECT_SOURCE_DIR}/include/xpmfilter.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/xpmfilter/imgkernel.h
  ${PROJECT_SOURCE_DIR}/include/xpmfilter/kernel_interface.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/xpmfilter)
unset(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME)

if(TARGET xpmtool)
  install(TARGETS xpmtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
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
      install(FILES ${_xpm_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    else()
      install(FILES ${_xpm_man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
    endif()
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/xpmtool.bash
      DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
      RENAME xpmtool COMPONENT tool)
  endif()
endif()

# CMake package: imported targets xpmfilter::xpmfilter, xpmfilter::xpmfilter-x11
# and xpmfilter::imgkernel.
install(EXPORT xpmfilterTargets
  NAMESPACE xpmfilter::
  DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/xpmfilterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfig.cmake
  INSTALL_DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/xpmfilterConfigVersion.cmake
  DESTINATION ${XPMFILTER_INSTALL_CMAKEDIR} COMPONENT development)

# pkg-config files. Installed for a fixed place they name the prefix that
# the install is made to (given when configuring or to cmake --install), so
# that under /usr pkg-config sees /usr/include and /usr/lib/<triplet> as the
# system's folders and leaves them out of the flags. A tree that can be
# moved (XPMFILTER_INSTALL_RPATH, and the Windows archives) finds its prefix
# from the file's own place (${pcfiledir}) instead.
set(_xpm_pc_relocatable OFF)
if(WIN32 OR XPMFILTER_INSTALL_RPATH)
  set(_xpm_pc_relocatable ON)
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(XPMFILTER_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(XPMFILTER_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  # An absolute LIBDIR ties the file to the configured prefix.
  set(XPMFILTER_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
elseif(_xpm_pc_relocatable)
  # From LIBDIR/pkgconfig back up to the prefix: ../.. for lib, ../../..
  # for lib/<triplet>.
  set(_xpm_pc_up "")
  set(_xpm_pc_dir "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
  while(NOT _xpm_pc_dir STREQUAL "" AND NOT _xpm_pc_dir STREQUAL ".")
    string(APPEND _xpm_pc_up "/..")
    get_filename_component(_xpm_pc_dir "${_xpm_pc_dir}" DIRECTORY)
  endwhile()
  set(XPMFILTER_PC_PREFIX "\${pcfiledir}${_xpm_pc_up}")
else()
  # Filled in when installing, with the prefix of the install.
  set(XPMFILTER_PC_PREFIX "@XPMFILTER_PC_PREFIX@")
endif()
# The kernel's library name as a linker option: -lxpmfilter-kernel natively,
# -limgkernel (imgkernel.dll's import library) on Windows.
get_target_property(_xpm_kernel_name imgkernel OUTPUT_NAME)
if(NOT _xpm_kernel_name)
  set(_xpm_kernel_name imgkernel)
endif()
set(XPMFILTER_PC_KERNEL ${_xpm_kernel_name})
# One file per build of the module: xpmfilter (its own rules) and
# xpmfilter-x11 (the X11 rules).
foreach(XPMFILTER_PC_MODULE xpmfilter xpmfilter-x11)
  if(XPMFILTER_PC_MODULE STREQUAL "xpmfilter")
    set(XPMFILTER_PC_RULES "the module's own rules")
  else()
    set(XPMFILTER_PC_RULES "the X11 rules")
  endif()
  set(_xpm_pc ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/${XPMFILTER_PC_MODULE}.pc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/xpmfilter.pc.in ${_xpm_pc} @ONLY)
  if(_xpm_pc_relocatable OR IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
    install(FILES ${_xpm_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)
  else()
    set(_xpm_pc_installed ${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/installed/${XPMFILTER_PC_MODULE}.pc)
    install(CODE "
      set(XPMFILTER_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
      configure_file(\"${_xpm_pc}\" \"${_xpm_pc_installed}\" @ONLY)
      file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\"
           TYPE FILE FILES \"${_xpm_pc_installed}\")"
      COMPONENT development)
  endif()
endforeach()

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake)
