# The update's vocabulary, made from the one list src/api/vocabulary.list at configure time:
#   OSTRANA_VOCABULARY_LIST   the list
#   OSTRANA_VOCABULARY_TOOL   the generator, cmake/make_vocabulary.py
#   OSTRANA_BUILD_PYTHON      the system's python3 that runs it (only its standard library)
#   ostrana_vocabulary        an interface target whose include path holds ostrana_vocabulary.h,
#                             the phases, states, results and exit codes with their words
# python/ostrana/codes.py is made from the same list but committed; the test "vocabulary" checks it.
set(OSTRANA_VOCABULARY_LIST ${PROJECT_SOURCE_DIR}/src/api/vocabulary.list)
set(OSTRANA_VOCABULARY_TOOL ${PROJECT_SOURCE_DIR}/cmake/make_vocabulary.py)
find_program(OSTRANA_BUILD_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT OSTRANA_BUILD_PYTHON)
  find_program(OSTRANA_BUILD_PYTHON NAMES python3 REQUIRED)
endif()
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${OSTRANA_VOCABULARY_LIST} ${OSTRANA_VOCABULARY_TOOL})
execute_process(
  COMMAND ${OSTRANA_BUILD_PYTHON} ${OSTRANA_VOCABULARY_TOOL} --list ${OSTRANA_VOCABULARY_LIST}
          --header ${PROJECT_BINARY_DIR}/generated/ostrana_vocabulary.h
  RESULT_VARIABLE vocabulary_result)
if(NOT vocabulary_result EQUAL 0)
  message(FATAL_ERROR "src/api/vocabulary.list: the vocabulary could not be made (see above)")
endif()
add_library(ostrana_vocabulary INTERFACE)
target_include_directories(ostrana_vocabulary INTERFACE ${PROJECT_BINARY_DIR}/generated ${PROJECT_SOURCE_DIR}/include)
