# Links with lld where the compiler can use it, and with the default linker
# elsewhere. Linking is the serial tail of every build, and the test
# executables are large: GNU ld spends tens of seconds on the application's
# test executable that lld links in a few. ULVOX_LLD=OFF keeps the default.
option(ULVOX_LLD "Link with lld when it is installed" ON)
if(ULVOX_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" ULVOX_HAVE_LLD)
  if(ULVOX_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
