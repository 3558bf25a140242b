# One version for the run-time and the tools: the project's version, and
# what `git describe` says when the sources are a clone. The header is written
# at configure time and rewritten only when its text changes.
set(VELTRONA_DESCRIBE "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --tags
                  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
                  OUTPUT_VARIABLE VELTRONA_DESCRIBE OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE describe_result)
  if(NOT describe_result EQUAL 0)
    set(VELTRONA_DESCRIBE "")
  endif()
endif()
if(VELTRONA_DESCRIBE STREQUAL "")
  set(VELTRONA_VERSION_TEXT "${PROJECT_VERSION}")
else()
  set(VELTRONA_VERSION_TEXT "${PROJECT_VERSION} (${VELTRONA_DESCRIBE})")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/veltrona_version.hpp" @ONLY)
add_library(veltrona_version INTERFACE)
target_include_directories(veltrona_version INTERFACE "${PROJECT_BINARY_DIR}/generated")
