# xpmfilter_win32_module(<module> <core>)
# <module>.dll: exports by undecorated name and fixed ordinal (the .def made
# from xpmfilter.def with the DLL's own name), the kernel's nine functions
# imported from imgkernel.dll by ordinal only.
function(xpmfilter_win32_module module core)
  set_target_properties(${module} PROPERTIES PREFIX "")
  set(_def ${CMAKE_CURRENT_SOURCE_DIR}/xpmfilter.def)
  if(NOT module STREQUAL "xpmfilter")
    file(READ ${_def} _text)
    string(REPLACE "xpmfilter.dll" "${module}.dll" _text "${_text}")
    set(_def ${CMAKE_CURRENT_BINARY_DIR}/${module}.def)
    file(CONFIGURE OUTPUT ${_def} CONTENT "${_text}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
                 ${CMAKE_CURRENT_SOURCE_DIR}/xpmfilter.def)
  endif()
  target_sources(${module} PRIVATE ${_def})
  target_link_options(${module} PRIVATE -Wl,--kill-at)

  add_dependencies(${module} imgkernel_ordinal_imports)
  target_link_libraries(${module} PRIVATE ${XPM_KERNEL_ORDINAL_IMPORTS})
  # The module loads imgkernel.dll at run time; build it with the module.
  add_dependencies(${module} imgkernel)

  # The writer names the array with GetFileTitleA (comdlg32) and formats its
  # text with wsprintfA (user32).
  target_link_libraries(${module} PRIVATE comdlg32 user32)
  target_link_libraries(${core} INTERFACE comdlg32 user32)
endfunction()
