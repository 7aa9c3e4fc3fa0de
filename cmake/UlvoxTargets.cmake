# ulvox_add_library(name [QT] PUBLIC_DEPS ... PRIVATE_DEPS ... PRECOMPILE_HEADERS ...):
# one static library per folder. Sources are the folder's .cpp and .h files,
# subfolders included, except tests/ and fuzz/ and every subfolder that has a
# CMakeLists.txt of its own: such a folder is a library of its own. QT turns
# on moc for the target and the strict Qt string and keyword defines for it
# and its users.
function(ulvox_add_library name)
  cmake_parse_arguments(ARG "QT" "" "PUBLIC_DEPS;PRIVATE_DEPS;PRECOMPILE_HEADERS" ${ARGN})
  ulvox_folder_sources(sources "${CMAKE_CURRENT_SOURCE_DIR}")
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

# The .cpp and .h files of a folder that belong to its own library.
function(ulvox_folder_sources out folder)
  file(GLOB_RECURSE candidates CONFIGURE_DEPENDS "${folder}/*.cpp" "${folder}/*.h")
  file(GLOB_RECURSE nested_lists "${folder}/*/CMakeLists.txt")
  set(excluded "${folder}/tests" "${folder}/fuzz")
  foreach(nested ${nested_lists})
    get_filename_component(nested_folder "${nested}" DIRECTORY)
    list(APPEND excluded "${nested_folder}")
  endforeach()
  set(sources)
  foreach(candidate ${candidates})
    set(keep TRUE)
    foreach(prefix ${excluded})
      cmake_path(IS_PREFIX prefix "${candidate}" NORMALIZE inside)
      if(inside)
        set(keep FALSE)
        break()
      endif()
    endforeach()
    if(keep)
      list(APPEND sources "${candidate}")
    endif()
  endforeach()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

# ulvox_add_test(name [QT] DEPS ... PRECOMPILE_HEADERS ...): the one
# GoogleTest executable of a library, built from the tests/ folder beside it,
# with the shared test support. QT tests run on the one Qt test main, which
# creates the QCoreApplication their event loop needs.
function(ulvox_add_test name)
  if(NOT ULVOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "" "DEPS;PRECOMPILE_HEADERS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.h")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ulvox_test_support)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE ulvox_test_support_qt)
    ulvox_enable_qt(${name} ${sources})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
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
