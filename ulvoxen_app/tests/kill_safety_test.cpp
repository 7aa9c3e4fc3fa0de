// Kill safety of the history database: a child process inserts messages in
// a loop and acknowledges each insert once it returned; the test kills it
// with SIGKILL at random moments. Every acknowledged message must be there
// after reopening, and both integrity checks must pass.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "storage_test_support.h"
#include "ulvoxen_app/service/storage/history/message_rows.h"

namespace ulvox {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCrashRuns = 6;

std::string uniqueIdFor(int run, std::int64_t index) {
    return "run-" + std::to_string(run) + "-" + std::to_string(index);
}

class KillSafetyTest : public test::StorageTest {
protected:
    // The child: inserts until killed, writing each returned index to the pipe.
    [[noreturn]] void writeUntilKilled(int run, int acknowledgements) {
        try {
            auto service = openService();
            for (std::int64_t index = 0;; ++index) {
                Message message;
                message.sent = true;
                message.fromDeviceId = "device-me";
                message.toDeviceId = "device-peer";
                message.message = "message " + std::to_string(index) + " of run " + std::to_string(run);
                message.uniqueId = uniqueIdFor(run, index);
                message.dateTime = MessageTime(std::chrono::microseconds(index));
                test::runTask(MessageRows(*service).insertMessage(Message::create(message), {}));
                if (write(acknowledgements, &index, sizeof index) != static_cast<ssize_t>(sizeof index)) _exit(3);
            }
        } catch (...) {
            _exit(2);
        }
    }

    // Reads acknowledgements until the deadline (or the first one, when
    // firstOnly); answers the last one seen.
    static std::int64_t collect(int acknowledgements, Clock::time_point deadline, std::int64_t last,
                                bool firstOnly = false) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            pollfd descriptor{acknowledgements, POLLIN, 0};
            const int ready = poll(&descriptor, 1, static_cast<int>(std::max<std::int64_t>(left, 0)));
            if (ready <= 0) return last;
            std::int64_t index = 0;
            const auto got = read(acknowledgements, &index, sizeof index);
            if (got != static_cast<ssize_t>(sizeof index)) return last;
            last = index;
            if (firstOnly) return last;
        }
    }
};

TEST_F(KillSafetyTest, EveryReturnedInsertSurvivesSigkill) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(20, 400);
    { openService()->database(); }

    for (int run = 0; run < kCrashRuns; ++run) {
        int channel[2];
        ASSERT_EQ(pipe(channel), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(channel[0]);
            writeUntilKilled(run, channel[1]);
        }
        close(channel[1]);
        // Wait for the first insert, so the kill lands while the writer is busy.
        std::int64_t last = collect(channel[0], Clock::now() + std::chrono::seconds(5), -1, true);
        ASSERT_GE(last, 0) << "the writer never acknowledged an insert";
        last = collect(channel[0], Clock::now() + std::chrono::milliseconds(delayMs(random)), last);
        ASSERT_EQ(kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "writer ended on its own: " << status;
        // Acknowledgements written before the kill are still in the pipe.
        last = collect(channel[0], Clock::now(), last);
        close(channel[0]);

        auto service = openService();
        auto& database = service->database();
        auto present = database.prepare("SELECT count(*), max(dateTime) FROM messages WHERE uniqueId LIKE ?1");
        present.bind(1, "run-" + std::to_string(run) + "-%");
        ASSERT_TRUE(present.step());
        EXPECT_GE(present.integer(0), last + 1) << "run " << run << " acknowledged up to " << last;
        RecordProperty("run" + std::to_string(run) + "Acknowledged", static_cast<int>(last + 1));
        for (std::int64_t index = 0; index <= last; ++index) {
            ASSERT_TRUE(test::runTask(MessageRows(*service).readMessageByUniqueId(uniqueIdFor(run, index))))
                << "lost " << uniqueIdFor(run, index);
        }
        auto integrity = database.prepare("PRAGMA integrity_check");
        ASSERT_TRUE(integrity.step());
        EXPECT_EQ(integrity.text(0), "ok");
        auto cipherIntegrity = database.prepare("PRAGMA cipher_integrity_check");
        EXPECT_FALSE(cipherIntegrity.step()) << cipherIntegrity.text(0);
    }
}

}  // namespace
}  // namespace ulvox
