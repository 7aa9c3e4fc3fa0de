# The GoogleTest executables' cases in ctest, one ctest case per test suite.
# One process per GoogleTest case spent most of the test run starting
# processes: each start resolves the relocations of some thirty shared
# libraries and runs the static set-up of Qt and the libraries, about 60 ms of
# CPU, which thousands of cheap cases paid again and again. A process per
# suite keeps ctest's parallelism and its time-outs; a suite of more than
# GROUP_SIZE cases is cut into parts. A group is named after its program
# and suite ("ulvox_protocol_tests.Base64", "ulvoxen_road_tests.Suite.part2of3").
# A failing group prints GoogleTest's summary, which names every failing
# case; one case runs alone with `<executable> --gtest_filter=Suite.Case`.
#
# After the build, cmake/ulvox_test_groups.py lists the executable's cases
# and writes the groups; until then ctest reports the executable as not built.
#
# A script that gives one GoogleTest case a property (a resource lock, say)
# names the group that runs it: ctest reads that script after the groups,
# which set the variable ulvox_test_group_of.<Suite>.<Case> to the group's
# name (see ulvox_test_case_properties_script()).

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# The processors a display test counts for (its windows render in software):
# two where the machine has room for that, one on a small machine, where a
# test counting for both would run alone and leave the other test slot idle
# while it waits on its windows.
cmake_host_system_information(RESULT ulvox_host_cores QUERY NUMBER_OF_LOGICAL_CORES)
if(ulvox_host_cores GREATER_EQUAL 8)
  set(ULVOX_DISPLAY_TEST_PROCESSORS 2)
else()
  set(ULVOX_DISPLAY_TEST_PROCESSORS 1)
endif()

set(ULVOX_TEST_GROUP_SIZE 50 CACHE STRING "Most GoogleTest cases in one ctest case (one process)")
set(ULVOX_TEST_GROUPS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/ulvox_test_groups.py")

# ulvox_discover_tests(target [NAME prefix] [GROUP_SIZE n] [TEST_FILTER pattern]
#                      [DISCOVERY_TIMEOUT seconds] [LAUNCHER command ...]
#                      [PROPERTIES name value ...]):
# the ctest cases of a GoogleTest executable, a group of cases each, with the
# given properties. TEST_FILTER (a --gtest_filter pattern) limits the cases.
# NAME replaces the program's name before the suite's in the groups' names,
# for a second set of groups from one executable (its other cases, run in
# another way). LAUNCHER runs each group through a command (a display server
# of its own, say), which is given the executable and its arguments.
function(ulvox_discover_tests target)
  cmake_parse_arguments(ARG "" "NAME;GROUP_SIZE;TEST_FILTER;DISCOVERY_TIMEOUT" "LAUNCHER;PROPERTIES" ${ARGN})
  if(NOT ARG_GROUP_SIZE)
    set(ARG_GROUP_SIZE ${ULVOX_TEST_GROUP_SIZE})
  endif()
  if(NOT ARG_DISCOVERY_TIMEOUT)
    set(ARG_DISCOVERY_TIMEOUT 60)
  endif()
  if(ARG_NAME)
    set(prefix "${ARG_NAME}")
  else()
    set(prefix "${target}")
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${prefix}")
  set(groups_file "${base}_groups.cmake")
  set(include_file "${base}_include.cmake")
  set(macro "ulvox_group_properties_${prefix}")

  # The properties, each value as one bracket argument, so a list value
  # (ENVIRONMENT "A=1;B=2", which the argument list has split) stays one
  # property: a value runs up to the next name of a test property.
  set(names COST DEPENDS ENVIRONMENT FIXTURES_REQUIRED FIXTURES_SETUP LABELS PROCESSORS RESOURCE_LOCK
    RUN_SERIAL SKIP_RETURN_CODE TIMEOUT WILL_FAIL)
  set(properties "")
  set(key "")
  set(value "")
  foreach(item ${ARG_PROPERTIES} ULVOX_END)
    if(item IN_LIST names OR item STREQUAL "ULVOX_END")
      if(NOT key STREQUAL "")
        string(APPEND properties " ${key} [==[${value}]==]")
      endif()
      set(key "${item}")
      set(value "")
    elseif(key STREQUAL "")
      message(FATAL_ERROR "ulvox_discover_tests(${target}): ${item} is no test property")
    elseif(value STREQUAL "")
      set(value "${item}")
    else()
      string(APPEND value ";${item}")
    endif()
  endforeach()

  set(command "${Python3_EXECUTABLE}" "${ULVOX_TEST_GROUPS_SCRIPT}"
    --executable "$<TARGET_FILE:${target}>" --output "${groups_file}" --properties "${macro}"
    --group-size "${ARG_GROUP_SIZE}" --working-directory "${CMAKE_CURRENT_BINARY_DIR}"
    --timeout "${ARG_DISCOVERY_TIMEOUT}")
  if(ARG_NAME)
    list(APPEND command --name "${ARG_NAME}")
  endif()
  foreach(word ${ARG_LAUNCHER})
    # One argument each: a launcher's own options begin with a dash.
    list(APPEND command "--launcher=${word}")
  endforeach()
  if(ARG_TEST_FILTER)
    # One argument: a filter of exclusions only begins with a dash.
    list(APPEND command "--filter=${ARG_TEST_FILTER}")
  endif()
  # A new grouping script lists the groups again.
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${ULVOX_TEST_GROUPS_SCRIPT}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${command}
    BYPRODUCTS "${groups_file}"
    COMMENT "Listing the test groups of ${prefix}"
    VERBATIM)

  if(properties STREQUAL "")
    set(setter "")
  else()
    set(setter "  set_tests_properties(\"\${name}\" PROPERTIES${properties})\n")
  endif()
  file(WRITE "${include_file}"
"# Generated by cmake/UlvoxTestGroups.cmake.
macro(${macro} name)
${setter}endmacro()
if(EXISTS \"${groups_file}\")
  include(\"${groups_file}\")
else()
  add_test(${prefix}_NOT_BUILT ${prefix}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# ulvox_test_case_properties_script(file CASES case ... PROPERTIES name value ...):
# writes a ctest script that gives the groups running the named GoogleTest
# cases (Suite.Case) the properties. A case not in this tree is passed over.
# Add the script to the TEST_INCLUDE_FILES of each directory whose test
# executables hold such cases, after their tests.
function(ulvox_test_case_properties_script file)
  cmake_parse_arguments(ARG "" "" "CASES;PROPERTIES" ${ARGN})
  set(text "# Generated by ulvox_test_case_properties_script() (cmake/UlvoxTestGroups.cmake).\n")
  foreach(case ${ARG_CASES})
    string(APPEND text
"if(DEFINED ulvox_test_group_of.${case})
  set_tests_properties(\"\${ulvox_test_group_of.${case}}\" PROPERTIES ${ARG_PROPERTIES})
endif()
")
  endforeach()
  file(WRITE "${file}" "${text}")
endfunction()
