// libopus's fatal-error path (celt_fatal) writes to stderr. Debian's libopus.a is
// position-dependent code whose one reference to libc's `stderr` cannot be linked into a
// shared library, so the build renames that reference to this library-local copy, which
// holds libc's stream from the moment the library is loaded.
#include <cstdio>

extern "C" {
__attribute__((visibility("hidden"))) extern std::FILE* ulvox_opus_stderr;
std::FILE* ulvox_opus_stderr = stderr;
}
