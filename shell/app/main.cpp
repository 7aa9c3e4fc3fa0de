// The ulvoxen executable: tunes the heap before anything allocates much,
// then runs the application.
#include "shell/app/ulvoxen_main.h"
#include "shell/process_heap.h"

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    return ulvox::runUlvoxen(argc, argv);
}
