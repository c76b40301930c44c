set(XPM_WRITER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xpm_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_text.cpp)
# What only the X11 build writes: the palette form of deep bitmaps, None,
# C identifiers.
set(XPM_WRITER_X11_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/x11_save_forms.cpp)
