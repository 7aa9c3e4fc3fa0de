# Uses ccache when it is installed, unless ULVOX_CCACHE=OFF (cold build timings).
option(ULVOX_CCACHE "Use ccache when present" ON)
if(ULVOX_CCACHE)
  find_program(ULVOX_CCACHE_PROGRAM ccache)
  if(ULVOX_CCACHE_PROGRAM)
    set(CMAKE_C_COMPILER_LAUNCHER "${ULVOX_CCACHE_PROGRAM}")
    set(CMAKE_CXX_COMPILER_LAUNCHER "${ULVOX_CCACHE_PROGRAM}")
  endif()
endif()
# Clang stamps a precompiled header with its build time, and ccache cannot
# reuse a compile that includes a stamped header: leave the stamp out.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
endif()
