set(XPM_WRITER_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/xpm_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/platform_text.cpp)
