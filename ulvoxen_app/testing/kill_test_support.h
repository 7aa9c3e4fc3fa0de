// Kill runs of the storage tests: a child process works on the database and
// reports through a pipe, one 64-bit word at a time, each step that returned;
// the test kills it with SIGKILL at a random moment while it works, then
// checks what the reports promise against the reopened database.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include <QThreadPool>

#include "test_support/own_process.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {

using KillClock = std::chrono::steady_clock;

// In the child: one report to the test; a child that cannot report ends.
inline void tellKillReport(int channel, std::int64_t word) {
    if (write(channel, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) _exit(3);
}

// Reads reports until the deadline (or the first one, when firstOnly) and
// hands each to `take`.
inline void readKillReports(int channel, KillClock::time_point deadline,
                            const std::function<void(std::int64_t)>& take, bool firstOnly = false) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - KillClock::now()).count();
        pollfd descriptor{channel, POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) return;
        std::int64_t word = 0;
        if (read(channel, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) return;
        take(word);
        if (firstOnly) return;
    }
}

// A worker thread that was waited for has ended its work but may still be
// tearing itself down, its thread-local destructors holding a library's
// lock (GLib's slice allocator); the child of a fork made then waits on that
// lock for ever. Waits until this process runs no other thread, for at most
// `bound`, and tells whether it does: a process that keeps a thread of its
// own forks as before.
inline bool awaitLoneThread(std::chrono::milliseconds bound = std::chrono::seconds(1)) {
    const auto threads = [] {
        std::error_code error;
        const auto count = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                         std::filesystem::directory_iterator());
        return error ? std::ptrdiff_t{1} : count;
    };
    for (std::int64_t waited = 0; waited < bound.count() && threads() > 1; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads() <= 1;
}

// Forks a child that runs `work` with the pipe's writing end until it is
// killed: once its first report has come (so the kill lands while it is busy)
// and 20 to 400 ms after it, drawn from `random`. Every report written before
// the kill reaches `take`. A child that has not reported within
// `firstReportWithin` fails the test; the bound only catches a child that
// hangs, and a loaded machine takes seconds to open a child's database, so it
// is generous. Wrap the call in ASSERT_NO_FATAL_FAILURE.
inline void runUntilKilled(std::mt19937& random, const std::function<void(int channel)>& work,
                           const std::function<void(std::int64_t word)>& take,
                           std::chrono::seconds firstReportWithin = std::chrono::seconds(30)) {
    // A lock a pooled or ending thread holds at the fork never opens in the
    // child, which then never reports.
    QThreadPool::globalInstance()->waitForDone();
    awaitLoneThread();
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        try {
            work(channel[1]);
        } catch (...) {
            _exit(2);
        }
        _exit(4);
    }
    close(channel[1]);
    bool reported = false;
    readKillReports(
        channel[0], KillClock::now() + firstReportWithin,
        [&](std::int64_t word) {
            reported = true;
            take(word);
        },
        true);
    if (!reported) {
        // No stray child outlives the failure.
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
        close(channel[0]);
        FAIL() << "the child never reported a step";
    }
    std::uniform_int_distribution<int> delayMs(20, 400);
    readKillReports(channel[0], KillClock::now() + std::chrono::milliseconds(delayMs(random)), take);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    // Reports written before the kill are still in the pipe.
    readKillReports(channel[0], KillClock::now(), take);
    close(channel[0]);
}


// Kill points chosen by the test: the child counts the points its work
// passes (a statement begun, a step of a secret's write) and kills itself
// with SIGKILL at the chosen one, so a run dies at the same place every time.
struct KillPoints {
    static inline std::atomic<std::int64_t> passed{0};
    // Zero: never.
    static inline std::atomic<std::int64_t> killAt{0};

    static void pass() {
        const std::int64_t count = ++passed;
        if (count == killAt.load()) ::kill(::getpid(), SIGKILL);
    }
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
inline void runToKillPoint(std::int64_t killAt, const std::function<void(int channel)>& work,
                           const std::function<void(std::int64_t word)>& take, KillPointRun& outcome,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    // The child would hand pooled work to threads it did not inherit: none
    // may be left in the pool.
    QThreadPool::globalInstance()->waitForDone();
    awaitLoneThread();
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        KillPoints::passed = 0;
        KillPoints::killAt = killAt;
        try {
            work(channel[1]);
        } catch (const std::exception& error) {
            // The test's output names why the child failed.
            std::fprintf(stderr, "kill point child failed: %s\n", error.what());
            _exit(2);
        } catch (...) {
            _exit(2);
        }
        // The end: minus one less the points passed.
        tellKillReport(channel[1], -1 - KillPoints::passed.load());
        _exit(0);
    }
    close(channel[1]);
    outcome = KillPointRun{};
    bool ended = false;
    const auto deadline = KillClock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - KillClock::now()).count();
        pollfd descriptor{channel[0], POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) break;
        std::int64_t word = 0;
        const auto got = read(channel[0], &word, sizeof word);
        if (got == 0) {
            ended = true;
            break;
        }
        if (got != static_cast<ssize_t>(sizeof word)) break;
        if (word < 0) {
            outcome.points = -1 - word;
        } else {
            take(word);
        }
    }
    close(channel[0]);
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(ended) << "the child did not end in time";
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (killAt == 0) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    } else {
        ASSERT_TRUE(outcome.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the child failed: " << status;
    }
}

// A fork copies every lock another thread of this process holds (a thread an
// earlier test left running, inside SQLite or OpenSSL), and the child would
// wait on it for ever. A kill test whose children do much therefore runs in
// a fresh process of this executable: true when the caller is that process
// and does the work; otherwise it ran `filter` there and the caller returns.
inline bool inFreshKillProcess(const std::string& filter) {
    constexpr const char* kMarker = "ULVOX_TEST_FRESH_KILL_PROCESS";
    if (std::getenv(kMarker) != nullptr) return true;
    const std::string command = std::string("env ") + kMarker + "=1 " + shellQuoted(ownExecutable()) +
                                " --gtest_filter=" + shellQuoted(filter) + " --gtest_brief=1 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the kill test failed (its output is above)";
    return false;
}

// Both integrity checks of the database after a kill.
inline void expectSoundAfterKill(SqlDatabase& database) {
    auto integrity = database.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.step());
    EXPECT_EQ(integrity.text(0), "ok");
    auto cipherIntegrity = database.prepare("PRAGMA cipher_integrity_check");
    EXPECT_FALSE(cipherIntegrity.step()) << cipherIntegrity.text(0);
}

}  // namespace ulvox::test
