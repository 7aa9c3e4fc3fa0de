// Kill runs of the storage tests: a child process works on the database and
// reports through a pipe, one 64-bit word at a time, each step that returned;
// the test kills it with SIGKILL at a random moment while it works, then
// checks what the reports promise against the reopened database. Compiled
// once in the testing library.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

namespace ulvox {
class SqlDatabase;
}

namespace ulvox::test {

using KillClock = std::chrono::steady_clock;

// In the child: one report to the test; a child that cannot report ends.
void tellKillReport(int channel, std::int64_t word);

// Reads reports until the deadline (or the first one, when firstOnly) and
// hands each to `take`.
void readKillReports(int channel, KillClock::time_point deadline, const std::function<void(std::int64_t)>& take,
                     bool firstOnly = false);

// A worker thread that was waited for has ended its work but may still be
// tearing itself down, its thread-local destructors holding a library's
// lock (GLib's slice allocator); the child of a fork made then waits on that
// lock for ever. Waits until this process runs no other thread, for at most
// `bound`, and tells whether it does: a process that keeps a thread of its
// own forks as before.
bool awaitLoneThread(std::chrono::milliseconds bound = std::chrono::seconds(1));

// Forks a child that runs `work` with the pipe's writing end until it is
// killed: once its first report has come (so the kill lands while it is busy)
// and 20 to 400 ms after it, drawn from `random`. Every report written before
// the kill reaches `take`. A child that has not reported within
// `firstReportWithin` fails the test; the bound only catches a child that
// hangs, and a loaded machine takes seconds to open a child's database, so it
// is generous. Wrap the call in ASSERT_NO_FATAL_FAILURE.
void runUntilKilled(std::mt19937& random, const std::function<void(int channel)>& work,
                    const std::function<void(std::int64_t word)>& take,
                    std::chrono::seconds firstReportWithin = std::chrono::seconds(30));

// Kill points chosen by the test: the child counts the points its work
// passes (a statement begun, a step of a secret's write) and kills itself
// with SIGKILL at the chosen one, so a run dies at the same place every time.
struct KillPoints {
    static inline std::atomic<std::int64_t> passed{0};
    // Zero: never.
    static inline std::atomic<std::int64_t> killAt{0};

    static void pass();
};

// How a child run at a kill point ended: killed there, or at the end of its
// work, having passed `points` kill points.
struct KillPointRun {
    bool killed = false;
    std::int64_t points = 0;
};

// Forks a child that runs `work` with the pipe's writing end and dies at kill
// point `killAt` (zero: runs to its end). Reports are words of zero or more;
// every one written before the child ended reaches `take`. The child has
// `limit` to end; past it the run fails. Wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void runToKillPoint(std::int64_t killAt, const std::function<void(int channel)>& work,
                    const std::function<void(std::int64_t word)>& take, KillPointRun& outcome,
                    std::chrono::seconds limit = std::chrono::seconds(60));

// A fork copies every lock another thread of this process holds (a thread an
// earlier test left running, inside SQLite or OpenSSL), and the child would
// wait on it for ever. A kill test whose children do much therefore runs in
// a fresh process of this executable: true when the caller is that process
// and does the work; otherwise it ran `filter` there and the caller returns.
bool inFreshKillProcess(const std::string& filter);

// For a child that writes files, not only rows: from here on every call of
// the file layer (posix_file's open, close, pwrite, fsync, rename, unlink,
// mkdir) is a kill point before it goes on to the kernel's; until
// stopCountingFileCalls.
void countFileCallsAsKillPoints();
void stopCountingFileCalls();
// One more kill point while file calls are counted, for a write the child
// makes past the file layer (as a native recorder would).
void passFileKillPoint();

// Both integrity checks of the database after a kill.
void expectSoundAfterKill(SqlDatabase& database);

}  // namespace ulvox::test
