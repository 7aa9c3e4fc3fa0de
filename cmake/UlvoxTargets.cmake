# Build-time budget. A cold build on a 2-core machine is dominated by parsing
# the same Qt, QCoro, GoogleTest and standard headers in every translation
# unit, so every target compiles its sources in unity batches (CMake's
# CMAKE_UNITY_BUILD, set in the top-level CMakeLists.txt) and includes a
# precompiled header of those heavy headers. Targets that share compile flags
# share one precompiled header, built once by a donor target of its own:
#   ulvox_pch_qt       the Qt libraries (position-independent, Qt strict defines)
#   ulvox_pch_test     the GoogleTest executables without Qt
#   ulvox_pch_test_qt  the GoogleTest executables on the Qt test main
#   ulvox_pch_bench    the benchmark programs of a tree that only checks them
#                      (no debug information, position-independent)
# A donor defines only the macros every user defines as well, or GCC refuses
# the header (-Winvalid-pch, an error under -Werror) instead of reusing it.
set(ULVOX_PCH_STD
  <algorithm> <array> <chrono> <coroutine> <cstddef> <cstdint> <exception> <functional>
  <map> <memory> <optional> <span> <stdexcept> <string> <string_view> <utility> <vector>)
# The project's own light headers that most sources include: the byte, value
# and error types and the asynchronous primitives. Their templates are
# instantiated once in the header instead of in every batch.
set(ULVOX_PCH_PROTOCOL_LIGHT
  <ulvox_protocol/errors.h> <ulvox_protocol/bytes.h> <ulvox_protocol/encoding.h>
  <ulvox_protocol/value.h> <ulvox_protocol/protocol_clock.h>)
set(ULVOX_PCH_QT ${ULVOX_PCH_STD}
  <QByteArray> <QObject> <QPointer> <QString> <QLoggingCategory>
  <QFuture> <QPromise> <QCoroTask>
  ${ULVOX_PCH_PROTOCOL_LIGHT} <ulvox_async/shared_result.h> <ulvox_async/task_owner.h> <ulvox_async/timeouts.h>)
set(ULVOX_PCH_TEST ${ULVOX_PCH_STD} <gtest/gtest.h> ${ULVOX_PCH_PROTOCOL_LIGHT})
set(ULVOX_PCH_TEST_QT ${ULVOX_PCH_QT} <gtest/gtest.h> <QCoreApplication> <QEventLoop> <QTimer>)
# A benchmark program is one source, so without a precompiled header it
# parses these on its own: they were most of each program's compile.
set(ULVOX_PCH_BENCH ${ULVOX_PCH_QT} <benchmark/benchmark.h> <filesystem> <QCoreApplication> <QEventLoop> <QTimer>)

# Debug-information flags of the test executables' own sources (their
# precompiled headers and the fuzz replay programs included), after the
# tree's own: the libraries keep theirs. The dev preset gives every target
# -g1 (line tables, so a backtrace through the libraries names files and
# lines) and its test executables -g0: a failing test names its own file and
# line through GoogleTest, and without line tables their batches compiled in
# a fifth less time.
set(ULVOX_TEST_DEBUG_FLAGS "" CACHE STRING "Debug-information flags of the test executables, e.g. -g0")

set(ULVOX_QT_STRICT_DEFINES
  QT_NO_CAST_FROM_ASCII QT_NO_CAST_FROM_BYTEARRAY QT_NO_URL_CAST_FROM_STRING QT_NO_KEYWORDS)

# The empty source every precompiled-header donor compiles.
function(ulvox_pch_donor_source out)
  set(path "${PROJECT_BINARY_DIR}/pch/pch_donor.cpp")
  if(NOT EXISTS "${path}")
    file(WRITE "${path}" "// Compiled only to build the shared precompiled header.\nint main() { return 0; }\n")
  endif()
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Creates the donor of a shared precompiled header on first use.
function(ulvox_pch_donor name)
  if(TARGET ${name})
    return()
  endif()
  ulvox_pch_donor_source(source)
  if(name STREQUAL "ulvox_pch_qt")
    add_library(${name} STATIC EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(${name} PRIVATE Qt6::Core QCoro6::Core)
    target_compile_definitions(${name} PRIVATE ${ULVOX_QT_STRICT_DEFINES})
    target_precompile_headers(${name} PRIVATE ${ULVOX_PCH_QT})
  elseif(name STREQUAL "ulvox_pch_test")
    add_executable(${name} EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(${name} PRIVATE GTest::gtest)
    target_precompile_headers(${name} PRIVATE ${ULVOX_PCH_TEST})
    ulvox_set_test_debug_flags(${name})
  elseif(name STREQUAL "ulvox_pch_test_qt")
    add_executable(${name} EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(${name} PRIVATE GTest::gtest Qt6::Core QCoro6::Core)
    target_compile_definitions(${name} PRIVATE ${ULVOX_QT_STRICT_DEFINES})
    target_precompile_headers(${name} PRIVATE ${ULVOX_PCH_TEST_QT})
    ulvox_set_test_debug_flags(${name})
  elseif(name STREQUAL "ulvox_pch_bench")
    # Its users without Qt compile against it as well: clang accepts a
    # precompiled header whose macros the user does not define, but not one
    # of another position-independence, so donor and users take -fPIC. Qt's
    # version tag would make each of them reference the Qt library.
    add_executable(${name} EXCLUDE_FROM_ALL "${source}")
    target_link_libraries(${name} PRIVATE benchmark::benchmark Qt6::Core QCoro6::Core)
    target_compile_definitions(${name} PRIVATE ${ULVOX_QT_STRICT_DEFINES} QT_NO_VERSION_TAGGING)
    target_compile_options(${name} PRIVATE -g0 -fPIC)
    target_precompile_headers(${name} PRIVATE ${ULVOX_PCH_BENCH})
  else()
    message(FATAL_ERROR "unknown precompiled-header donor ${name}")
  endif()
  # The project headers in the precompiled header, from the include root.
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}")
  # Same warning flags as the users, so a warning in a heavy header shows
  # the same way with and without the precompiled header.
  ulvox_set_warnings(${name})
  ulvox_pch_code(${name})
endfunction()

# Clang's code generation for a precompiled header: the inline functions of
# its headers, and the templates instantiated while building it, are
# compiled once into an object of their own (the <target>_code library),
# instead of once into every translation unit that uses them. At -O0 that
# was a large share of each step's back end. The users of the header link
# that library. Unoptimised trees only: an optimiser cannot inline what a
# translation unit only declares.
option(ULVOX_PCH_CODEGEN "Compile the inline code of precompiled headers once (Clang, unoptimised trees)" OFF)

# ulvox_pch_code(target): the code library of the precompiled header that
# `target` builds (a donor, or a target with a header of its own).
function(ulvox_pch_code target)
  if(NOT ULVOX_PCH_CODEGEN OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  target_compile_options(${target} PRIVATE -fpch-codegen -fpch-debuginfo)
  set(pch "${CMAKE_CURRENT_BINARY_DIR}/CMakeFiles/${target}.dir/cmake_pch.hxx.pch")
  # The compiler reads the header's AST (`-x ast` after CMake's `-x c++`);
  # the dependency on the header's path, as the build writes it, rebuilds
  # the object in the same run as the header.
  set_source_files_properties("${pch}" PROPERTIES
    GENERATED ON LANGUAGE CXX SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON
    COMPILE_OPTIONS "-x;ast" OBJECT_DEPENDS "${pch}")
  add_library(${target}_code STATIC EXCLUDE_FROM_ALL "${pch}")
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    # The header's position independence, which an executable's is.
    target_compile_options(${target}_code PRIVATE -fPIE)
    ulvox_drop_unused_pch_code(${target})
  endif()
  # The header's own options after that (a donor's -g0 or -fPIC); no
  # preprocessing happens, so the defines and dependency flags go unused.
  # Every inline function of the headers is in it, used or not, and some
  # call what their library never built (GoogleTest's char8_t printers):
  # one section each, so that a link drops what nothing calls.
  target_compile_options(${target}_code PRIVATE
    $<TARGET_PROPERTY:${target},COMPILE_OPTIONS> -Wno-unused-command-line-argument
    -ffunction-sections -fdata-sections)
  # What the header's code calls is linked as the target links it, without
  # the usage requirements (a library's -pthread would reach users whose
  # precompiled header was built without it).
  get_target_property(links ${target} LINK_LIBRARIES)
  if(links)
    target_link_libraries(${target}_code PRIVATE ${links})
  endif()
  # Not a link dependency of the target itself: moc of a Qt target waits for
  # what the target links, and the code waits for the target's header.
  if(type STREQUAL "EXECUTABLE")
    set(archive "${CMAKE_CURRENT_BINARY_DIR}/lib${target}_code.a")
    set_target_properties(${target}_code PROPERTIES ARCHIVE_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    target_link_options(${target} PRIVATE "${archive}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${archive}")
  else()
    set_property(TARGET ${target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES $<LINK_ONLY:${target}_code>)
  endif()
endfunction()

# Links `target` with the code of the precompiled header it reuses from `donor`.
function(ulvox_link_pch_code target donor)
  if(TARGET ${donor}_code)
    target_link_libraries(${target} PRIVATE ${donor}_code)
  endif()
endfunction()

# The sections of the precompiled headers' code that nothing calls go at
# the link of an executable that has such code.
function(ulvox_drop_unused_pch_code target)
  if(ULVOX_PCH_CODEGEN AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_link_options(${target} PRIVATE LINKER:--gc-sections)
  endif()
endfunction()

function(ulvox_set_test_debug_flags target)
  if(ULVOX_TEST_DEBUG_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ULVOX_TEST_DEBUG_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
endfunction()

# ulvox_add_library(name [QT] PUBLIC_DEPS ... PRIVATE_DEPS ... PRECOMPILE_HEADERS ...):
# one static library per folder. Sources are the folder's .cpp and .h files,
# subfolders included, except tests/ and fuzz/ and every subfolder that has a
# CMakeLists.txt of its own: such a folder is a library of its own. QT turns
# on moc for the target and the strict Qt string and keyword defines for it
# and its users. A QT library without PRECOMPILE_HEADERS of its own reuses the
# shared Qt precompiled header; PRECOMPILE_HEADERS gives a target its own.
function(ulvox_add_library name)
  cmake_parse_arguments(ARG "QT" "" "PUBLIC_DEPS;PRIVATE_DEPS;PRECOMPILE_HEADERS" ${ARGN})
  ulvox_folder_sources(sources "${CMAKE_CURRENT_SOURCE_DIR}")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}")
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(ARG_QT)
    ulvox_enable_qt(${name} ${sources})
    target_compile_definitions(${name} PUBLIC ${ULVOX_QT_STRICT_DEFINES})
  endif()
  if(ARG_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE_HEADERS})
    ulvox_pch_code(${name})
  elseif(ARG_QT)
    ulvox_pch_donor(ulvox_pch_qt)
    target_precompile_headers(${name} REUSE_FROM ulvox_pch_qt)
    ulvox_link_pch_code(${name} ulvox_pch_qt)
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

# ulvox_add_test(name [QT] [SOURCE_DIR dir] [GROUP_SIZE n] DEPS ... PRECOMPILE_HEADERS ...):
# the one GoogleTest executable of a library, built from the tests/ folder
# beside it (or from SOURCE_DIR, for an executable of tests that span
# libraries, such as the road tests), with the shared test support. QT tests
# run on the one Qt test main, which creates the QCoreApplication their event
# loop needs. Without PRECOMPILE_HEADERS of its own, a test executable reuses
# the shared test precompiled header (with Qt for QT tests). Its cases run
# in ctest a suite to a process (cmake/UlvoxTestGroups.cmake), at most
# GROUP_SIZE to one.
function(ulvox_add_test name)
  if(NOT ULVOX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "QT" "SOURCE_DIR;GROUP_SIZE" "DEPS;PRECOMPILE_HEADERS" ${ARGN})
  if(NOT ARG_SOURCE_DIR)
    set(ARG_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}/tests")
  endif()
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ARG_SOURCE_DIR}/*.cpp" "${ARG_SOURCE_DIR}/*.h")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ulvox_test_support)
  if(ARG_QT)
    target_link_libraries(${name} PRIVATE ulvox_test_main_qt)
    # The coroutine runner and virtual time (the asynchronous primitives
    # under them) only for the trees that include them: a test of a library
    # below those primitives links nothing above its library.
    foreach(source ${sources})
      file(STRINGS "${source}" runner_includes REGEX "#include \"test_support/async_test\\.h\"")
      if(runner_includes)
        target_link_libraries(${name} PRIVATE ulvox_test_support_qt)
        break()
      endif()
    endforeach()
    ulvox_enable_qt(${name} ${sources})
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  if(ARG_PRECOMPILE_HEADERS)
    target_precompile_headers(${name} PRIVATE ${ARG_PRECOMPILE_HEADERS})
    ulvox_pch_code(${name})
  elseif(ARG_QT)
    ulvox_pch_donor(ulvox_pch_test_qt)
    target_precompile_headers(${name} REUSE_FROM ulvox_pch_test_qt)
    ulvox_link_pch_code(${name} ulvox_pch_test_qt)
  else()
    ulvox_pch_donor(ulvox_pch_test)
    target_precompile_headers(${name} REUSE_FROM ulvox_pch_test)
    ulvox_link_pch_code(${name} ulvox_pch_test)
  endif()
  ulvox_set_test_debug_flags(${name})
  ulvox_drop_unused_pch_code(${name})
  target_compile_definitions(${name} PRIVATE
    ULVOX_VECTORS_DIR="${ULVOX_VECTORS_DIR}"
    ULVOX_BINARY_DIR="${PROJECT_BINARY_DIR}")
  ulvox_set_warnings(${name})
  ulvox_discover_tests(${name} GROUP_SIZE "${ARG_GROUP_SIZE}" PROPERTIES TIMEOUT 300)
endfunction()
