# The Windows release archive: one ZIP with both widths, made by the `package` target of
# either Windows build from the install rules of both:
#
#   cmake --preset windows && cmake --preset windows64
#   cmake --build --preset windows64 --target package     # -> build/windows64/ostrana-<version>-windows.zip
#
#   cmake --preset windows-stdcall
#
#   ostrana-<version>-windows/
#     win32/  win64/    ostrana.dll, libostrana.dll.a (its import library), ostrana.exe
#     win32-stdcall/    the same three, the DLL with __stdcall exports (preset windows-stdcall)
#     include/ostrana.h
#     ostrana.def       the exports, from which other toolchains make their import library
#     ostrana-stdcall.def  the same for the stdcall DLL (dlltool -k)
#     LICENSE
#     python/ostrana/   the Python package (it picks win32/ or win64/ by the interpreter's width)
#     declarations/     C#, VB.NET, VBA/VB6, Delphi/Free Pascal and LabVIEW, each with an update loop
#     samples/          loader.hex and firmware.hex, the sample images
#     README.txt        for Windows users, with CR LF line ends (so are the .bas and labview.txt)
#
# Each build installs its binaries as the component windows_binaries (into win32/ or win64/ of
# the archive) and the files both share as windows_common. The other builds are found through
# OSTRANA_PACKAGE_WIN32_BUILD / OSTRANA_PACKAGE_WIN64_BUILD / OSTRANA_PACKAGE_WIN32_STDCALL_BUILD
# (by default the presets' build folders); packaging brings them up to date first, and stops when
# one was never configured. The stdcall build packages nothing itself.

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(windows_bits 64)
  set(win32_build_default ${PROJECT_SOURCE_DIR}/build/windows)
  set(win64_build_default ${CMAKE_BINARY_DIR})
else()
  set(windows_bits 32)
  set(win32_build_default ${CMAKE_BINARY_DIR})
  set(win64_build_default ${PROJECT_SOURCE_DIR}/build/windows64)
endif()
set(OSTRANA_PACKAGE_WIN32_BUILD ${win32_build_default} CACHE PATH
  "The 32-bit Windows build (preset 'windows') whose binaries go into win32/ of the release archive")
set(OSTRANA_PACKAGE_WIN64_BUILD ${win64_build_default} CACHE PATH
  "The 64-bit Windows build (preset 'windows64') whose binaries go into win64/ of the release archive")
set(OSTRANA_PACKAGE_WIN32_STDCALL_BUILD ${PROJECT_SOURCE_DIR}/build/windows-stdcall CACHE PATH
  "The 32-bit stdcall Windows build (preset 'windows-stdcall') whose binaries go into win32-stdcall/")

# Exactly the files that were built and tested: the DLL and the program are stripped at link time.
# EXCLUDE_FROM_ALL: a plain cmake --install keeps its bin/, lib/ and include/ layout.
install(TARGETS ostrana RUNTIME DESTINATION . COMPONENT windows_binaries EXCLUDE_FROM_ALL
                        ARCHIVE DESTINATION . COMPONENT windows_binaries EXCLUDE_FROM_ALL)
install(TARGETS ostrana_cli RUNTIME DESTINATION . COMPONENT windows_binaries EXCLUDE_FROM_ALL)
if(OSTRANA_STDCALL)
  # The 64-bit build's archive takes this build's binaries into win32-stdcall/; no archive here.
  return()
endif()
install(FILES ${PROJECT_SOURCE_DIR}/include/ostrana.h DESTINATION include
        COMPONENT windows_common EXCLUDE_FROM_ALL)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/ostrana DESTINATION python COMPONENT windows_common EXCLUDE_FROM_ALL
        FILES_MATCHING PATTERN "*.py" REGEX "/station/static/[^/]+[.](html|css|js)$"
        PATTERN "__pycache__" EXCLUDE)
install(FILES ${OSTRANA_DEF_FILE} ${OSTRANA_STDCALL_DEF_FILE} ${PROJECT_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT windows_common EXCLUDE_FROM_ALL)
# Texts with Windows line ends (CR LF), as Notepad and every Windows editor show them, and as
# the VBA editor's File, Import File needs its .bas module.
function(ostrana_windows_text source destination)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${source})
  file(READ ${source} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  get_filename_component(name ${destination} NAME)
  get_filename_component(folder ${destination} DIRECTORY)
  set(made ${CMAKE_BINARY_DIR}/windows-text/${destination})
  file(WRITE ${made} "${text}")
  if(NOT folder)
    set(folder .)
  endif()
  install(FILES ${made} DESTINATION ${folder} COMPONENT windows_common EXCLUDE_FROM_ALL)
endfunction()
ostrana_windows_text(${PROJECT_SOURCE_DIR}/docs/README-windows.txt README.txt)
# The host declarations: C#, VB.NET, VBA/VB6, Delphi/Free Pascal, LabVIEW.
ostrana_windows_text(${PROJECT_SOURCE_DIR}/declarations/vba/Ostrana.bas declarations/vba/Ostrana.bas)
ostrana_windows_text(${PROJECT_SOURCE_DIR}/declarations/labview.txt declarations/labview.txt)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/declarations/ DESTINATION declarations COMPONENT windows_common
        EXCLUDE_FROM_ALL FILES_MATCHING PATTERN "*.cs" PATTERN "*.vb" PATTERN "*.pas")
# The sample images, for 'ostrana check' and a first flash.
install(FILES ${PROJECT_SOURCE_DIR}/samples/loader.hex ${PROJECT_SOURCE_DIR}/samples/firmware.hex
        DESTINATION samples COMPONENT windows_common EXCLUDE_FROM_ALL)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ostrana)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ostrana-${PROJECT_VERSION}-windows)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# build folder; project; component; folder in the archive
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${OSTRANA_PACKAGE_WIN32_BUILD};ostrana;windows_binaries;/win32"
  "${OSTRANA_PACKAGE_WIN64_BUILD};ostrana;windows_binaries;/win64"
  "${OSTRANA_PACKAGE_WIN32_STDCALL_BUILD};ostrana;windows_binaries;/win32-stdcall"
  "${CMAKE_BINARY_DIR};ostrana;windows_common;/")
# Read by cpack: brings the other width's build up to date.
if(windows_bits EQUAL 64)
  set(other_build ${OSTRANA_PACKAGE_WIN32_BUILD})
  set(other_preset windows)
else()
  set(other_build ${OSTRANA_PACKAGE_WIN64_BUILD})
  set(other_preset windows64)
endif()
set(stdcall_build ${OSTRANA_PACKAGE_WIN32_STDCALL_BUILD})
configure_file(${PROJECT_SOURCE_DIR}/cmake/package_windows_check.cmake.in
  ${CMAKE_BINARY_DIR}/package_windows_check.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/package_windows_check.cmake)
include(CPack)
