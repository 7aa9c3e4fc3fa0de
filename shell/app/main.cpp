// The ulvoxen executable: tunes the heap before anything allocates much,
// raises its descriptor limit, then runs the application. It also carries
// the native curve functions (and, through the shell application, the
// offline translation engine), exported so that the application finds them
// in its own process by name.
#include "shell/app/ulvoxen_main.h"
#include "shell/internet_curve/internet_curve.h"
#include "shell/process_heap.h"
#include "shell/process_limits.h"

namespace {

// Referenced here so that the linker keeps the functions the application
// looks up at run time (nothing calls them directly); `used` keeps the
// table itself.
[[gnu::used]] void* const kNativeCurveFunctions[] = {
    reinterpret_cast<void*>(&ulvox_internet_curve_open),     reinterpret_cast<void*>(&ulvox_internet_curve_close),
    reinterpret_cast<void*>(&ulvox_internet_curve_public),   reinterpret_cast<void*>(&ulvox_internet_curve_shared_x),
    reinterpret_cast<void*>(&ulvox_internet_curve_sign),     reinterpret_cast<void*>(&ulvox_internet_curve_verify),
};


}  // namespace

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    ulvox::raiseOpenFileLimit();
    return ulvox::runUlvoxen(argc, argv);
}
