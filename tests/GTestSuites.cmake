# One ctest test per GoogleTest suite of a test executable, where
# gtest_discover_tests makes one per test case. Each ctest test is a process
# of its own: per case, a suite's SetUpTestSuite (a test network, a daemon,
# a Prometheus) ran once for every one of its cases, which cost most of the
# suite's time. Per suite it runs once, as the suite was written for.
#
#   hopvane_add_gtest_suites(TARGET LABELS "netns;concurrency" [TIMEOUT 1800] [COST 10])
#
# COST is ctest's scheduling weight: tests of a higher cost start first, so
# that a long one (the package build) runs beside the many short ones
# instead of after them.
#
# The suites are listed when ctest starts (--gtest_list_tests), as
# gtest_discover_tests does in its PRE_TEST mode, so that building a test
# runs nothing. A test is named "<executable>.<suite>"; its labels are the
# executable's. With HOPVANE_GTEST_XML_DIR set in ctest's environment each
# suite writes GoogleTest's XML report there, a file of its own, so that
# the cases can still be counted one by one (scripts/test does).

function(hopvane_add_gtest_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABELS;TIMEOUT;COST;WORKING_DIRECTORY" "")
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  set(properties "LABELS \"${arg_LABELS}\"")
  if(arg_TIMEOUT)
    string(APPEND properties " TIMEOUT ${arg_TIMEOUT}")
  endif()
  if(arg_COST)
    string(APPEND properties " COST ${arg_COST}")
  endif()
  file(GENERATE OUTPUT "${script}" CONTENT "
set(executable \"$<TARGET_FILE:${target}>\")
if(NOT EXISTS \"\${executable}\")
  add_test(${target}.NOT_BUILT \"\${executable}\")
  return()
endif()
execute_process(COMMAND \"\${executable}\" --gtest_list_tests
                WORKING_DIRECTORY \"${arg_WORKING_DIRECTORY}\"
                OUTPUT_VARIABLE listing RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  # Run it anyway, so that its failure to start shows as a failed test.
  add_test(${target}.LIST_FAILED \"\${executable}\" --gtest_list_tests)
  return()
endif()
string(REPLACE \"\\n\" \";\" lines \"\${listing}\")
foreach(line IN LISTS lines)
  # Suites start in the first column (\"Engines/SomeTest.  # TypeParam...\");
  # their cases are indented.
  if(line MATCHES \"^([^ #][^ ]*)\\\\.\")
    set(suite \"\${CMAKE_MATCH_1}\")
    set(name \"${target}.\${suite}\")
    add_test(\"\${name}\" \"\${executable}\" \"--gtest_filter=\${suite}.*\")
    set_tests_properties(\"\${name}\" PROPERTIES WORKING_DIRECTORY \"${arg_WORKING_DIRECTORY}\" ${properties})
    if(DEFINED ENV{HOPVANE_GTEST_XML_DIR})
      string(MAKE_C_IDENTIFIER \"\${name}\" file)
      set_tests_properties(\"\${name}\" PROPERTIES ENVIRONMENT \"GTEST_OUTPUT=xml:\$ENV{HOPVANE_GTEST_XML_DIR}/\${file}.xml\")
    endif()
  endif()
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
