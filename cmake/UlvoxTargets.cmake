# ulvox_add_library(name [QT] PUBLIC_DEPS ... PRIVATE_DEPS ... PRECOMPILE_HEADERS ...):
# one static library per package folder. Sources are the folder's .cpp files
# (subfolders included) outside tests/ and fuzz/. QT turns on moc for the
# target and the strict Qt string and keyword defines for it and its users.
function(ulvox_add_library name)
  cmake_parse_arguments(ARG "QT" "" "PUBLIC_DEPS;PRIVATE_DEPS;PRECOMPILE_HEADERS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.h")
  list(FILTER sources EXCLUDE REGEX "/(tests|fuzz|codec)/")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_QT)
    ulvox_enable_qt(${name} ${sources})
    target_compile_definitions(${name} PUBLIC
      QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_NO_KEYWORDS)
  endif()
  if(ARG_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE_HEADERS})
  endif()
  ulvox_set_warnings(${name})
endfunction()

# Turns on moc for one target (CMAKE_AUTOMOC stays off globally so the
# vendored C libraries and the pure C++ core never run it). With Ninja,
# CMake 3.25 reruns moc only for files it already knew, so a header added
# later would never be moc'ed: when the target's header list changes, the
# configure step drops moc's timestamp to force a new pass.
function(ulvox_enable_qt target)
  set_target_properties(${target} PROPERTIES AUTOMOC ON)
  set(headers ${ARGN})
  list(FILTER headers INCLUDE REGEX "\\.h$")
  list(SORT headers)
  string(SHA256 digest "${headers}")
  if(NOT "${digest}" STREQUAL "${ULVOX_MOC_HEADERS_${target}}")
    file(REMOVE "${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp")
    set(ULVOX_MOC_HEADERS_${target} "${digest}" CACHE INTERNAL "")
  endif()
endfunction()

# ulvox_add_test(name [QT] [OWN_MAIN] DEPS ... PRECOMPILE_HEADERS ...): the one
# GoogleTest executable of a library, built from the tests/ folder beside it.
# OWN_MAIN leaves gtest_main out: the tests/ folder brings its main (Qt tests
# create their QCoreApplication there).
function(ulvox_add_test name)
  if(NOT ULVOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT;OWN_MAIN" "" "DEPS;PRECOMPILE_HEADERS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock)
  if(NOT ARG_OWN_MAIN)
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_QT)
    ulvox_enable_qt(${name} ${sources})
  endif()
  if(ARG_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE_HEADERS})
  endif()
  target_compile_definitions(${name} PRIVATE
    ULVOX_VECTORS_DIR="${ULVOX_VECTORS_DIR}"
    ULVOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  ulvox_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
