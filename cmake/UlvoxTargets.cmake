# ulvox_add_library(name DEPS ...): one static library per package folder.
# Sources are the folder's .cpp files (subfolders included) outside tests/ and fuzz/.
function(ulvox_add_library name)
  cmake_parse_arguments(ARG "" "" "PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz|codec)/")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  ulvox_set_warnings(${name})
endfunction()

# ulvox_add_test(name DEPS ...): the one GoogleTest executable of a library,
# built from the tests/ folder beside it.
function(ulvox_add_test name)
  if(NOT ULVOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ULVOX_VECTORS_DIR="${ULVOX_VECTORS_DIR}"
    ULVOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  ulvox_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
