set(XPM_READER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/scanner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/header_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/color_key_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/named_colors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/color_spec.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_fast_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/load_driver.cpp)
# What only the X11 build reads: its color names, its color definitions, and
# the key table of wide palettes and long keys.
set(XPM_READER_X11_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/x11_colors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_definitions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/x11_palette_keys.cpp)
