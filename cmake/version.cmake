# The one version of the library and its tools, from the project's VERSION.
configure_file(${PROJECT_SOURCE_DIR}/cmake/ostrana_version.h.in ${PROJECT_BINARY_DIR}/generated/ostrana_version.h @ONLY)
add_library(ostrana_version INTERFACE)
target_include_directories(ostrana_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
