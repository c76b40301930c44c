# xpmfilter.dll: exports by undecorated name and fixed ordinal (xpmfilter.def),
# the kernel's nine functions imported from imgkernel.dll by ordinal only.
set_target_properties(xpmfilter PROPERTIES PREFIX "")
target_sources(xpmfilter PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/xpmfilter.def)
target_link_options(xpmfilter PRIVATE -Wl,--kill-at)

# The ordinal-only import library, made from a .def that lists each function
# under its decorated stdcall name with NONAME.
set(XPM_KERNEL_ORDINAL_IMPORTS ${CMAKE_CURRENT_BINARY_DIR}/libimgkernel-ordinals.a)
add_custom_command(
  OUTPUT ${XPM_KERNEL_ORDINAL_IMPORTS}
  COMMAND ${CMAKE_DLLTOOL} --input-def ${CMAKE_CURRENT_SOURCE_DIR}/imgkernel-imports.def
          --dllname imgkernel.dll --output-lib ${XPM_KERNEL_ORDINAL_IMPORTS}
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/imgkernel-imports.def
  COMMENT "Making the ordinal-only import library of imgkernel.dll"
  VERBATIM)
add_custom_target(imgkernel_ordinal_imports DEPENDS ${XPM_KERNEL_ORDINAL_IMPORTS})
add_dependencies(xpmfilter imgkernel_ordinal_imports)
target_link_libraries(xpmfilter PRIVATE ${XPM_KERNEL_ORDINAL_IMPORTS})
# The module loads imgkernel.dll at run time; build it with the module.
add_dependencies(xpmfilter imgkernel)

# The writer names the array with GetFileTitleA (comdlg32) and formats its
# text with wsprintfA (user32).
target_link_libraries(xpmfilter PRIVATE comdlg32 user32)
target_link_libraries(xpmfilter_core INTERFACE comdlg32 user32)
