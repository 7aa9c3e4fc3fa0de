// Counts the program's fsync and fdatasync calls, on every thread (the
// storage worker's too): the figure a durable path's cost is mostly made of.
// Include it in one source of a benchmark program only: it defines both
// calls for the whole program, each counting and then calling the C
// library's own. The encrypted history is linked statically, so its calls
// come here without any preloading.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace ulvox::bench {

inline std::atomic<std::uint64_t>& syncCallCount() {
    static std::atomic<std::uint64_t> count{0};
    return count;
}

// fsync and fdatasync calls since the program started.
inline std::uint64_t syncCalls() { return syncCallCount().load(std::memory_order_relaxed); }

inline std::uint64_t& threadSyncCallCount() {
    thread_local std::uint64_t count = 0;
    return count;
}

// The calls the calling thread made: run on a storage worker, the syncs of
// that one store.
inline std::uint64_t syncCallsOnThisThread() { return threadSyncCallCount(); }

namespace detail {
using SyncCall = int (*)(int);
inline SyncCall librarySync(const char* name) {
    auto* found = reinterpret_cast<SyncCall>(dlsym(RTLD_NEXT, name));
    if (found == nullptr) std::abort();
    return found;
}
}  // namespace detail

}  // namespace ulvox::bench

extern "C" int fsync(int fd) {
    static const auto call = ulvox::bench::detail::librarySync("fsync");
    ulvox::bench::syncCallCount().fetch_add(1, std::memory_order_relaxed);
    ++ulvox::bench::threadSyncCallCount();
    return call(fd);
}

extern "C" int fdatasync(int fd) {
    static const auto call = ulvox::bench::detail::librarySync("fdatasync");
    ulvox::bench::syncCallCount().fetch_add(1, std::memory_order_relaxed);
    ++ulvox::bench::threadSyncCallCount();
    return call(fd);
}
