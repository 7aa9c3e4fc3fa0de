// glibc's allocator tuned for the traffic of a messenger that moves frames
// of tens of KiB all the time.
#include "shell/process_heap.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ulvox {

void configureProcessHeap() {
#if defined(__GLIBC__)
    // By default glibc gives the top of the heap back (systrim) as soon as
    // 128 KiB of it are free. Every session record or link frame of 64 KiB
    // that is freed at the top then shrinks the heap and the next one grows
    // it again: a brk pair, fresh page faults and a TLB flush on every CPU
    // the process ran on, about 0.8 ms per frame on a shared machine against
    // a few microseconds of real work. A heap kept up to 64 MiB, grown 4 MiB
    // at a time, pays that once.
    //
    // Setting any of these turns off glibc's sliding mmap threshold, which
    // would otherwise rise to 32 MiB as large blocks are freed; without it
    // every block from 128 KiB up (file transfer blocks, attachment records
    // in batches) would be mapped and unmapped each time, with the same TLB
    // flushes. 16 MiB keeps those in the heap and still maps whole files.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kProcessHeapMmapThreshold));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kProcessHeapTrimThreshold));
    mallopt(M_TOP_PAD, static_cast<int>(kProcessHeapTopPad));
#endif
}

}  // namespace ulvox
