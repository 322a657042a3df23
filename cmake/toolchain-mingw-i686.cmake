# 32-bit Windows with Debian's mingw-w64 (i686, win32 thread model).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(OSTRANA_MINGW_PREFIX i686-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
