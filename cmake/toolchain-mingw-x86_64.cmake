# 64-bit Windows with Debian's mingw-w64 (x86-64, win32 thread model).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(OSTRANA_MINGW_PREFIX x86_64-w64-mingw32)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-mingw-common.cmake)
