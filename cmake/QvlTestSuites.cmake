# Registers a GoogleTest program with CTest one test per suite: `<folder>/<Suite>` runs the program
# with --gtest_filter=<Suite>.*. The suites are listed when ctest starts, from the program itself,
# so a new suite needs no CMake change. One process per suite rather than per test: a sanitizer
# build pays a few tenths of a second of start-up and leak check for every process, which over
# two thousand tests was a sixth of the suite's time.
# Suites named *Concurrency carry the label "concurrent" (scripts/test --tsan runs those).
function(qvl_add_suite_tests target folder)
  set(list_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  file(GENERATE OUTPUT "${list_file}" CONTENT
"set(exe \"$<TARGET_FILE:${target}>\")
set(folder \"${folder}\")
set(tmp \"${CMAKE_CURRENT_BINARY_DIR}/tmp\")
include(\"${PROJECT_SOURCE_DIR}/cmake/QvlListSuites.cmake\")
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${list_file}")
endfunction()
