# Project-wide warning set; applied per target so vendored C code can opt out.
function(ulvox_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
      -Wcast-align -Woverloaded-virtual -Wconversion -Wsign-conversion
      -Wdouble-promotion -Wformat=2 -Wimplicit-fallthrough)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_UNITY_BUILD)
      # GCC warns about file-local types inside types of named namespaces
      # only outside the main file, to catch them in headers; in a unity
      # batch every source is outside the main file, so coroutine frames of
      # lambdas and file-local helpers would all warn.
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
    if(ULVOX_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()

# Every sanitizer finding stops the program: a recoverable one only prints, and a test or
# fuzz run that prints and carries on still passes.
if(ULVOX_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang 14 cannot emit the function sanitizer's checks in coroutines.
    add_compile_options(-fno-sanitize=function)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()
