# The export tables of the library, made from the one list src/api/exports.list:
#   OSTRANA_EXPORT_NAMES     every exported name, in the list's (alphabetical) order
#   OSTRANA_EXPORT_COUNT     the number of names
#   OSTRANA_EXPORT_ALIASES   "name=function" for each second name of a function
#   OSTRANA_VERSION_NODE     the symbol version of the Linux exports
#   OSTRANA_MAP_FILE         the linker's version script (Linux)
#   OSTRANA_DEF_FILE         the module-definition file (Windows): ordinal n for the n-th name
#   OSTRANA_STDCALL_DEF_FILE the same for the 32-bit stdcall DLL: each entry names the decorated
#                            symbol (open_comx@4), exported under its plain name by --kill-at
#   ostrana_export_names     an interface target whose include path holds ostrana_exports.h,
#                            the names as an X-macro list for the tools' loader and the checks
# A module-definition entry: name and suffix (stdcall's @bytes), or "name = function" with the
# same suffix for a second name of one function.
function(ostrana_def_entry out_var name suffix)
  set(entry ${name}${suffix})
  foreach(alias IN LISTS OSTRANA_EXPORT_ALIASES)
    if(alias MATCHES "^${name}=(.*)$")
      set(entry "${name}${suffix} = ${CMAKE_MATCH_1}${suffix}")
    endif()
  endforeach()
  set(${out_var} "${entry}" PARENT_SCOPE)
endfunction()

# Appends one line of a module-definition file to lines_var: the entry, padded to width, and its
# ordinal.
function(ostrana_append_def_line lines_var entry ordinal width)
  string(LENGTH "${entry}" entry_length)
  math(EXPR padding "${width} - ${entry_length}")
  if(padding LESS 1)
    set(padding 1)
  endif()
  string(REPEAT " " ${padding} blanks)
  set(${lines_var} "${${lines_var}}    ${entry}${blanks}@${ordinal}\n" PARENT_SCOPE)
endfunction()

function(ostrana_make_export_tables)
  set(OSTRANA_EXPORT_LIST ${PROJECT_SOURCE_DIR}/src/api/exports.list)
  set(OSTRANA_VERSION_NODE OSTRANA_1)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${OSTRANA_EXPORT_LIST})

  set(OSTRANA_EXPORT_NAMES)
  set(OSTRANA_EXPORT_ALIASES)
  file(STRINGS ${OSTRANA_EXPORT_LIST} export_lines)
  foreach(line IN LISTS export_lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
      continue()
    endif()
    if(line MATCHES "^([a-z_][a-z0-9_]*)$")
      list(APPEND OSTRANA_EXPORT_NAMES ${CMAKE_MATCH_1})
    elseif(line MATCHES "^([a-z_][a-z0-9_]*) *= *([a-z_][a-z0-9_]*)$")
      list(APPEND OSTRANA_EXPORT_NAMES ${CMAKE_MATCH_1})
      list(APPEND OSTRANA_EXPORT_ALIASES "${CMAKE_MATCH_1}=${CMAKE_MATCH_2}")
    else()
      message(FATAL_ERROR "${OSTRANA_EXPORT_LIST}: cannot read the line '${line}' "
        "(a name, or 'name = function')")
    endif()
  endforeach()

  # The ordinals follow the list, so the list must already be in alphabetical order.
  set(sorted_names ${OSTRANA_EXPORT_NAMES})
  list(SORT sorted_names)
  list(REMOVE_DUPLICATES sorted_names)
  if(NOT sorted_names STREQUAL OSTRANA_EXPORT_NAMES)
    message(FATAL_ERROR "${OSTRANA_EXPORT_LIST}: the names must be unique and in alphabetical order")
  endif()
  set(alias_names)
  foreach(alias IN LISTS OSTRANA_EXPORT_ALIASES)
    string(REPLACE "=" ";" pair "${alias}")
    list(GET pair 0 alias_name)
    list(GET pair 1 target)
    list(APPEND alias_names ${alias_name})
    if(NOT target IN_LIST OSTRANA_EXPORT_NAMES)
      message(FATAL_ERROR "${OSTRANA_EXPORT_LIST}: ${alias_name} names ${target}, which is not a function of the list")
    endif()
  endforeach()
  foreach(alias IN LISTS OSTRANA_EXPORT_ALIASES)
    string(REGEX REPLACE ".*=" "" target "${alias}")
    if(target IN_LIST alias_names)
      message(FATAL_ERROR "${OSTRANA_EXPORT_LIST}: ${alias} names a second name, not a function")
    endif()
  endforeach()
  list(LENGTH OSTRANA_EXPORT_NAMES OSTRANA_EXPORT_COUNT)

  set(generated_dir ${PROJECT_BINARY_DIR}/generated)
  set(OSTRANA_MAP_FILE ${generated_dir}/ostrana.map)
  set(OSTRANA_DEF_FILE ${generated_dir}/ostrana.def)
  set(made_from "Made from src/api/exports.list at configure time; edit the list, not this file.")

  # The version script: the listed names under one version node, nothing else visible.
  string(JOIN ";\n    " map_names ${OSTRANA_EXPORT_NAMES})
  file(CONFIGURE OUTPUT ${OSTRANA_MAP_FILE} @ONLY CONTENT
  "/* @made_from@ */
@OSTRANA_VERSION_NODE@ {
  global:
    @map_names@;
  local: *;
};
")

  # The module-definition file: "name @n", or "name = function @n" for a second name.
  set(def_lines)
  set(ordinal 0)
  foreach(name IN LISTS OSTRANA_EXPORT_NAMES)
    math(EXPR ordinal "${ordinal} + 1")
    ostrana_def_entry(entry ${name} "")
    ostrana_append_def_line(def_lines "${entry}" ${ordinal} 24)
  endforeach()
  file(CONFIGURE OUTPUT ${OSTRANA_DEF_FILE} @ONLY CONTENT
  "; @made_from@
LIBRARY \"ostrana.dll\"
EXPORTS
@def_lines@")

  # The stdcall module-definition file. A __stdcall function's symbol carries the bytes of its
  # arguments (open_comx@4); the entries name those symbols, the link's --kill-at exports the
  # plain names, and dlltool -k makes from it an import library for stdcall callers. The byte
  # counts come from the prototypes of include/ostrana.h: 4 for each argument, an int or a pointer.
  set(OSTRANA_STDCALL_DEF_FILE ${generated_dir}/ostrana-stdcall.def)
  set(header ${PROJECT_SOURCE_DIR}/include/ostrana.h)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${header})
  file(READ ${header} header_text)
  set(def_lines)
  set(ordinal 0)
  foreach(name IN LISTS OSTRANA_EXPORT_NAMES)
    math(EXPR ordinal "${ordinal} + 1")
    if(NOT header_text MATCHES "\nint OSTRANA_CALL ${name}\\(([^)]*)\\)")
      message(FATAL_ERROR "${header}: no prototype 'int OSTRANA_CALL ${name}(...)'")
    endif()
    set(parameters "${CMAKE_MATCH_1}")
    if(parameters STREQUAL "void")
      set(bytes 0)
    else()
      string(REGEX MATCHALL "[^,]+" parameter_list "${parameters}")
      foreach(parameter IN LISTS parameter_list)
        if(NOT parameter MATCHES "^ *(const )?(int |(unsigned )?char \\*)[a-z_]+ *$")
          message(FATAL_ERROR "${header}: ${name} takes '${parameter}', neither an int nor a pointer")
        endif()
      endforeach()
      list(LENGTH parameter_list count)
      math(EXPR bytes "4 * ${count}")
    endif()
    ostrana_def_entry(entry ${name} "@${bytes}")
    ostrana_append_def_line(def_lines "${entry}" ${ordinal} 32)
  endforeach()
  file(CONFIGURE OUTPUT ${OSTRANA_STDCALL_DEF_FILE} @ONLY CONTENT
  "; @made_from@ The 32-bit stdcall DLL.
LIBRARY \"ostrana.dll\"
EXPORTS
@def_lines@")

  # The header of names: X(name) for every name, X(name, function) for every second name.
  set(name_entries)
  foreach(name IN LISTS OSTRANA_EXPORT_NAMES)
    string(APPEND name_entries " \\\n    X(${name})")
  endforeach()
  set(alias_entries)
  foreach(alias IN LISTS OSTRANA_EXPORT_ALIASES)
    string(REPLACE "=" ", " pair "${alias}")
    string(APPEND alias_entries " \\\n    X(${pair})")
  endforeach()
  file(CONFIGURE OUTPUT ${generated_dir}/ostrana_exports.h @ONLY CONTENT
  "/* The library's exported names. @made_from@
 *
 *   #define BIND(name) ...
 *   OSTRANA_EXPORTS(BIND)          BIND(name) for every name, in ordinal order (1, 2, ...)
 *   OSTRANA_EXPORT_ALIASES(SAME)   SAME(name, function) where a name is a second name of a function
 */
#ifndef OSTRANA_EXPORTS_H
#define OSTRANA_EXPORTS_H

#define OSTRANA_EXPORT_COUNT @OSTRANA_EXPORT_COUNT@

#define OSTRANA_EXPORTS(X)@name_entries@

#define OSTRANA_EXPORT_ALIASES(X)@alias_entries@

#endif /* OSTRANA_EXPORTS_H */
")

  foreach(out OSTRANA_EXPORT_LIST OSTRANA_EXPORT_NAMES OSTRANA_EXPORT_ALIASES OSTRANA_EXPORT_COUNT
      OSTRANA_VERSION_NODE OSTRANA_MAP_FILE OSTRANA_DEF_FILE OSTRANA_STDCALL_DEF_FILE)
    set(${out} "${${out}}" PARENT_SCOPE)
  endforeach()
endfunction()

ostrana_make_export_tables()
add_library(ostrana_export_names INTERFACE)
target_include_directories(ostrana_export_names INTERFACE ${PROJECT_BINARY_DIR}/generated)
