// Kill safety of the history database: a child process inserts messages in
// a loop and acknowledges each insert once it returned; the test kills it
// with SIGKILL at random moments. Every acknowledged message must be there
// after reopening, and both integrity checks must pass.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

constexpr int kCrashRuns = 6;

std::string uniqueIdFor(int run, std::int64_t index) {
    return "run-" + std::to_string(run) + "-" + std::to_string(index);
}

class KillSafetyTest : public test::StorageTest {
protected:
    // The child: inserts until killed, reporting each returned index.
    void writeUntilKilled(int run, int acknowledgements) {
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
            test::tellKillReport(acknowledgements, index);
        }
    }
};

TEST_F(KillSafetyTest, EveryReturnedInsertSurvivesSigkill) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService()->database(); }

    for (int run = 0; run < kCrashRuns; ++run) {
        std::int64_t last = -1;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this, run](int channel) { writeUntilKilled(run, channel); },
            [&last](std::int64_t index) { last = index; }));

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
        test::expectSoundAfterKill(database);
    }
}

}  // namespace
}  // namespace ulvox
