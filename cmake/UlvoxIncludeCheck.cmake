# The layering check. At the end of the configure, every target of the tree
# is written to a JSON file (its type, source folder, sources and link
# libraries) and scripts/check_includes.py reads every include of every file
# against it: an include of another target's header needs that target among
# the libraries the including target links, libraries and folders form no
# cycle, Qt Quick stays in the screens, the composition and the shell, and
# production code neither includes test code or stand-ins nor links a
# testing library.
#
# Every rule fails the configure: undeclared dependencies (a page's
# `import Ulvoxen.<Feature>` as well as an include), links that give a target
# nothing it includes or imports, libraries passed on (PUBLIC) that no header
# of the linking library includes, test executables that link more than
# their library's closure, library cycles, folder cycles, Qt Quick below the
# screens and test code in production. A library that needs another without
# linking it (a codec it loads with dlopen, the generator of its sources)
# names it in its ULVOX_UNLINKED_DEPS property, which puts it in the closure
# its tests may link. No rule is pending: ULVOX_PENDING_LAYER_RULES names the
# rules that would only warn with their count while ULVOX_STRICT_LAYERS is
# off, and it is empty.
#
# ULVOX_REPORTED_LAYER_RULES names the rules the tree does not keep yet:
# their violations are counted at the configure and listed in the report,
# and each becomes an error by leaving this list once the tree holds none.
# It is empty.
# The report is also written to <build>/include_check.txt, and the check runs
# again as a test, so an include added after the configure is seen by `ctest`
# as well.
option(ULVOX_STRICT_LAYERS "Fail the configure on every layering rule" ON)
set(ULVOX_PENDING_LAYER_RULES)
set(ULVOX_REPORTED_LAYER_RULES)

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# Every build-system target of `directory` and of its subdirectories.
function(ulvox_collect_targets out directory)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory ${subdirectories})
    ulvox_collect_targets(nested "${subdirectory}")
    list(APPEND targets ${nested})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# A JSON array of strings; CMake's own list separator inside an element
# cannot occur, since the values come from CMake lists.
function(ulvox_json_array out)
  set(items)
  foreach(value ${ARGN})
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "\"" "\\\"" value "${value}")
    list(APPEND items "\"${value}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(ulvox_write_target_graph path)
  ulvox_collect_targets(targets "${PROJECT_SOURCE_DIR}")
  set(entries)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(sources)
    set(links)
    # A header-only library lists its headers too; what it links is its
    # interface, read below.
    get_target_property(sources ${target} SOURCES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${target} LINK_LIBRARIES)
    endif()
    get_target_property(interface_links ${target} INTERFACE_LINK_LIBRARIES)
    # The QML module a screens library is (qt_add_qml_module sets it), so
    # that a page's `import Ulvoxen.<Feature>` names its library.
    get_target_property(qml_uri ${target} QT_QML_MODULE_URI)
    # What the target needs without linking it: a library it loads with
    # dlopen, the tool that generates its sources. Part of its closure for
    # the test rule, as if linked.
    get_target_property(unlinked ${target} ULVOX_UNLINKED_DEPS)
    foreach(variable sources links interface_links qml_uri unlinked)
      if(NOT ${variable})
        set(${variable})
      endif()
    endforeach()
    ulvox_json_array(sources_json ${sources})
    ulvox_json_array(links_json ${links})
    ulvox_json_array(interface_json ${interface_links})
    ulvox_json_array(unlinked_json ${unlinked})
    list(APPEND entries "  {\"name\": \"${target}\", \"type\": \"${type}\", \"source_dir\": \"${source_dir}\",\n   \"qml_uri\": \"${qml_uri}\",\n   \"sources\": ${sources_json},\n   \"link_libraries\": ${links_json},\n   \"interface_link_libraries\": ${interface_json},\n   \"unlinked_dependencies\": ${unlinked_json}}")
  endforeach()
  list(JOIN entries ",\n" body)
  file(WRITE "${path}" "{\"source_root\": \"${PROJECT_SOURCE_DIR}\", \"targets\": [\n${body}\n]}\n")
endfunction()

function(ulvox_check_includes)
  set(graph "${PROJECT_BINARY_DIR}/include_check_targets.json")
  set(report "${PROJECT_BINARY_DIR}/include_check.txt")
  ulvox_write_target_graph("${graph}")
  set(command "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/scripts/check_includes.py" "${graph}"
      --report "${report}")
  if(NOT ULVOX_STRICT_LAYERS AND ULVOX_PENDING_LAYER_RULES)
    list(JOIN ULVOX_PENDING_LAYER_RULES "," pending)
    list(APPEND command --warn "${pending}")
  endif()
  if(ULVOX_REPORTED_LAYER_RULES)
    list(JOIN ULVOX_REPORTED_LAYER_RULES "," reported)
    list(APPEND command --reported "${reported}")
  endif()
  execute_process(COMMAND ${command} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "The include check failed (${report}):\n${output}")
  elseif(output)
    message(WARNING "The include check warns (${report}):\n${output}")
  endif()
  if(ULVOX_BUILD_TESTS)
    add_test(NAME include_check COMMAND ${command})
    # The scripts' own tests: the checker on small trees of its own, the
    # repeat script's help.
    add_test(NAME include_check_tests
      COMMAND "${Python3_EXECUTABLE}" -B -m unittest discover -s "${PROJECT_SOURCE_DIR}/scripts/tests" -p "*_test.py")
  endif()
endfunction()
