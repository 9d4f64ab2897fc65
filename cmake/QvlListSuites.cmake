# Run by ctest (see QvlTestSuites.cmake) with exe, folder and tmp set: adds one test per suite of
# the GoogleTest program exe. A program that cannot list its tests becomes one failing test.
if(NOT EXISTS "${exe}")
  add_test("${folder}/NotBuilt" "${exe}")
  return()
endif()
execute_process(COMMAND "${exe}" --gtest_list_tests
                OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed
                TIMEOUT 120)
if(NOT listed EQUAL 0)
  add_test("${folder}/ListingFailed" "${exe}" --gtest_list_tests)
  return()
endif()
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # Suite lines stand at the start of the line ("Suite." or "Prefix/Suite/0.  # TypeParam = ..."),
  # test lines are indented.
  if(line MATCHES "^([A-Za-z_][A-Za-z0-9_/]*)\\.( |$)")
    set(suite "${CMAKE_MATCH_1}")
    set(name "${folder}/${suite}")
    add_test("${name}" "${exe}" "--gtest_filter=${suite}.*")
    # A suite runs all its tests in one process: its time is theirs together.
    set(properties ENVIRONMENT "QVL_TEST_TMP=${tmp}" TIMEOUT 1500)
    if(suite MATCHES "Concurrency$")
      list(APPEND properties LABELS concurrent)
    endif()
    set_tests_properties("${name}" PROPERTIES ${properties})
  endif()
endforeach()
