// The ulvoxen executable: tunes the heap before anything allocates much,
// raises its descriptor limit, then runs the application.
#include "shell/app/ulvoxen_main.h"
#include "shell/process_heap.h"
#include "shell/process_limits.h"

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    ulvox::raiseOpenFileLimit();
    return ulvox::runUlvoxen(argc, argv);
}
