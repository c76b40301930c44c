# Cross build for 32-bit Windows with Debian's i686 mingw-w64 toolchain
# (posix thread model). Test programs run under Wine, each build directory
# with a Wine prefix of its own.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(XPM_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${XPM_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${XPM_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${XPM_MINGW_TRIPLET}-windres)
# The "-posix" suffix hides the tool prefix from CMake's own binutils search.
set(CMAKE_AR /usr/bin/${XPM_MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB /usr/bin/${XPM_MINGW_TRIPLET}-ranlib CACHE FILEPATH "Ranlib")
set(CMAKE_OBJDUMP /usr/bin/${XPM_MINGW_TRIPLET}-objdump CACHE FILEPATH "Objdump")
set(CMAKE_DLLTOOL /usr/bin/${XPM_MINGW_TRIPLET}-dlltool CACHE FILEPATH "Import library tool")

set(CMAKE_FIND_ROOT_PATH /usr/${XPM_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest and gtest_discover_tests start every test program through this:
# Wine, quiet, in a prefix inside the build directory.
set(CMAKE_CROSSCOMPILING_EMULATOR
    /bin/sh ${CMAKE_CURRENT_LIST_DIR}/wine-run.sh ${CMAKE_BINARY_DIR}/wineprefix)
