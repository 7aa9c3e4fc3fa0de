/*
 * Kills a forked copy of the test process in the middle of its work, so that a test can examine
 * what is left on disk. runUntilKilled strikes after a random delay, runToKillPoint at a numbered
 * point that the child counts itself. In both the child sends 64-bit words through a pipe and the
 * parent hands them to take, which tells the test how far the work had come. File calls become
 * such points once countFileCallsAsKillPoints has put its own table of calls in place.
 */
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"

#include "ulvoxen_app/storage/files/record_read_ahead.h"

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <thread>

#include <QThreadPool>

#include "test_support/own_process.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/sql/sql_database.h"

namespace ulvox::test {

void KillPoints::pass() {
    // The result of the increment itself is compared, so threads passing together each get their
    // own number. Counting starts at 1, so killAt = 0 matches no point.
    const std::int64_t count = ++passed;
    // SIGKILL cannot be caught: no destructor runs and no buffer is flushed, as in a real kill.
    if (count == killAt.load()) ::kill(::getpid(), SIGKILL);
}


void tellKillReport(int channel, std::int64_t word) {
    // A pipe takes so short a write whole or not at all, so words do not mix. Exit code 3 marks a
    // report that could not be sent.
    if (write(channel, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) _exit(3);
}

void readKillReports(int channel, KillClock::time_point deadline,
                            const std::function<void(std::int64_t)>& take, bool firstOnly) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - KillClock::now()).count();
        pollfd descriptor{channel, POLLIN, 0};
        // A deadline already past gives a timeout of 0, which still takes the words waiting in the
        // pipe.
        if (poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) return;
        std::int64_t word = 0;
        // A pipe whose write end is closed polls as readable and reads 0 bytes; that ends the loop
        // as well.
        if (read(channel, &word, sizeof word) != static_cast<ssize_t>(sizeof word)) return;
        take(word);
        if (firstOnly) return;
    }
}

// Waits for other threads to go but ends none itself, so the callers first drain the pool and end
// the read-ahead workers. The bound counts sleeps of 1 ms, so the real wait can be somewhat
// longer.
bool awaitLoneThread(std::chrono::milliseconds bound) {
    const auto threads = [] {
        std::error_code error;
        // Linux lists one folder per thread of the process here.
        const auto count = std::distance(std::filesystem::directory_iterator("/proc/self/task", error),
                                         std::filesystem::directory_iterator());
        // A folder that cannot be read counts as one thread, so the wait ends at once.
        return error ? std::ptrdiff_t{1} : count;
    };
    for (std::int64_t waited = 0; waited < bound.count() && threads() > 1; ++waited) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return threads() <= 1;
}

// work must go on until it is killed and must report at least one step. If it returns the child
// exits with 4, if it throws with 2, and either fails the check of the wait status below.
void runUntilKilled(std::mt19937& random, const std::function<void(int channel)>& work,
                           const std::function<void(std::int64_t word)>& take,
                           std::chrono::seconds firstReportWithin) {
    // A lock a pooled or ending thread holds at the fork never opens in the
    // child, which then never reports.
    QThreadPool::globalInstance()->waitForDone();
    RecordReadAhead::endWorkers();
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
        // _exit skips the exit handlers and the stdio buffers that the child copied from the test
        // process.
        _exit(4);
    }
    // With the parent's own write end open, the pipe would not report its end after the child has
    // died.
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
    // The delay starts after the first report, so a slow start does not use it up. It comes from
    // the caller's generator: the same seed gives the same delays.
    std::uniform_int_distribution<int> delayMs(20, 400);
    // Reading during the delay also keeps the child from blocking on a full pipe.
    readKillReports(channel[0], KillClock::now() + std::chrono::milliseconds(delayMs(random)), take);
    // This succeeds even for a child that has ended but was not waited for, so the wait status has
    // to show who ended it.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child ended on its own: " << status;
    // Reports written before the kill are still in the pipe.
    readKillReports(channel[0], KillClock::now(), take);
    close(channel[0]);
}

// With killAt = 0 the work runs to its end and outcome.points tells how many points it has; a test
// can then pass 1 up to that number. Words from work must not be negative, because negative ones
// carry the count.
void runToKillPoint(std::int64_t killAt, const std::function<void(int channel)>& work,
                           const std::function<void(std::int64_t word)>& take, KillPointRun& outcome,
                           std::chrono::seconds limit) {
    // The child would hand pooled work to threads it did not inherit: none
    // may be left in the pool.
    QThreadPool::globalInstance()->waitForDone();
    RecordReadAhead::endWorkers();
    awaitLoneThread();
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        // The child starts with a copy of the parent's counters, so the count begins anew; the
        // parent's own stay as they are.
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
    // One deadline covers the whole run; each round waits for what is left of it.
    const auto deadline = KillClock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - KillClock::now()).count();
        pollfd descriptor{channel[0], POLLIN, 0};
        if (poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0))) <= 0) break;
        std::int64_t word = 0;
        const auto got = read(channel[0], &word, sizeof word);
        // End of file comes when the child is gone, whether it was killed or finished.
        if (got == 0) {
            ended = true;
            break;
        }
        if (got != static_cast<ssize_t>(sizeof word)) break;
        if (word < 0) {
            // Undoes the child's coding: 5 points arrive as -6 and give 5 again, and 0 points
            // arrive as -1, still negative.
            outcome.points = -1 - word;
        } else {
            take(word);
        }
    }
    close(channel[0]);
    // Without this the wait below could block on a child that hangs. The time limit is asserted
    // after the wait, so the child is reaped first.
    if (!ended) kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(ended) << "the child did not end in time";
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    if (killAt == 0) {
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child failed: " << status;
    } else {
        // A killAt beyond the last point is no failure: with 12 points, 13 ends normally with
        // killed false and points 12.
        ASSERT_TRUE(outcome.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
            << "the child failed: " << status;
    }
}

// Answers true where the caller should run its test body. Elsewhere it runs the filtered tests in
// a new process and answers false, also when they failed, which the expectation has then recorded
// here.
bool inFreshKillProcess(const std::string& filter) {
    constexpr const char* kMarker = "ULVOX_TEST_FRESH_KILL_PROCESS";
    // The marker keeps the new process from starting another one in turn.
    if (std::getenv(kMarker) != nullptr) return true;
    const std::string command = std::string("env ") + kMarker + "=1 " + shellQuoted(ownExecutable()) +
                                " --gtest_filter=" + shellQuoted(filter) + " --gtest_brief=1 2>&1";
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the kill test failed (its output is above)";
    return false;
}

namespace {

std::atomic<bool> g_countingFileCalls{false};
// Holds the calls that were in place before the replacement; the killing calls forward to them.
posix::SystemCalls g_kernelCalls{};

// Each entry passes its point before the real call, so a kill at point 3 leaves two calls done and
// the third not made.
const posix::SystemCalls kKillingFileCalls{
    .open = [](const char* path, int flags, mode_t mode) {
        return passFileKillPoint(), g_kernelCalls.open(path, flags, mode);
    },
    .close = [](int descriptor) { return passFileKillPoint(), g_kernelCalls.close(descriptor); },
    .pwrite = [](int descriptor, const void* bytes, std::size_t count, off_t offset) {
        return passFileKillPoint(), g_kernelCalls.pwrite(descriptor, bytes, count, offset);
    },
    .fsync = [](int descriptor) { return passFileKillPoint(), g_kernelCalls.fsync(descriptor); },
    .rename = [](const char* from, const char* to) { return passFileKillPoint(), g_kernelCalls.rename(from, to); },
    .renameNoReplace = [](const char* from, const char* to) {
        return passFileKillPoint(), g_kernelCalls.renameNoReplace(from, to);
    },
    .unlink = [](const char* path) { return passFileKillPoint(), g_kernelCalls.unlink(path); },
    .mkdir = [](const char* path, mode_t mode) { return passFileKillPoint(), g_kernelCalls.mkdir(path, mode); },
};

}  // namespace

void countFileCallsAsKillPoints() {
    // Replaced once: a second call must not make the killing calls their own kernel.
    static const bool replaced = (g_kernelCalls = posix::replaceSystemCalls(kKillingFileCalls), true);
    (void)replaced;
    // Set on each call, so counting can resume after a stop.
    g_countingFileCalls = true;
}

// The replaced table stays in place and merely forwards from here on.
void stopCountingFileCalls() { g_countingFileCalls = false; }

void passFileKillPoint() {
    if (g_countingFileCalls.load()) KillPoints::pass();
}

void expectSoundAfterKill(SqlDatabase& database) {
    auto integrity = database.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(integrity.step());
    EXPECT_EQ(integrity.text(0), "ok");
    auto cipherIntegrity = database.prepare("PRAGMA cipher_integrity_check");
    // The message is built only on failure, when there is a row to read.
    EXPECT_FALSE(cipherIntegrity.step()) << cipherIntegrity.text(0);
}

}  // namespace ulvox::test
