// Kill safety of the room store: a child process writes own texts into a
// room of a real history, each its record, message row, replay window and
// outbox row in one transaction, until it is killed with SIGKILL at a
// random moment. After the restart the record, its texts and its outbox
// agree: the record's sequence counts exactly the stored texts, and no text
// is half written.
#include <gtest/gtest.h>

#include <random>

#include "test_support/async_test.h"
#include "ulvoxen_app/rooms/private_room_store.h"
#include "ulvoxen_app/rooms/tests/private_room_test_rooms.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::rooms::test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::runTask;

class PrivateRoomStoreKillTest : public ulvox::test::StorageTest {
protected:
    std::int64_t rows(SqlDatabase& db, const std::string& part) const {
        auto statement = db.prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
        statement.bind(1, privateRoomNamespace("acct", room.id, part));
        statement.step();
        return statement.integer(0);
    }

    void writeUntilKilled(int channel) {
        auto database = openService();
        PrivateRoomStore store(*database, "acct", m_clock.function());
        PrivateRoomRecord record = PrivateRoomRecord::restore(*runTask(store.room(room.id)));
        const auto cipher = PrivateRoomCipher::fromInvitation(record.invitation());
        // What an earlier child was killed before taking out.
        for (const auto& left : runTask(store.pending(room.id))) runTask(store.removePending(room.id, left, yes));
        for (int n = static_cast<int>(record.sequence()) + 1;; ++n) {
            const PrivateRoomRecord next = record.nextText();
            const auto sealed = cipher.sealText(next.membership(), next.identity(), textIdentifier(n),
                                                next.sequence(), "line " + std::to_string(n));
            const PrivateRoomQueuedPacket entry(textIdentifier(n), PrivateRoomMeshKind::message, true, 1,
                                                sealed.packet.bytes(), m_clock.time + 24h);
            runTask(store.sendText(room.id, record.encoded(), next.encoded(), sealed.text, entry, yes));
            record = next;
            ulvox::test::tellKillReport(channel, record.sequence());
            // Keeps the outbox small however long the child runs.
            runTask(store.removePending(room.id, entry, yes));
        }
    }

    TestRoom room;
};

TEST_F(PrivateRoomStoreKillTest, AKilledTextWriteLeavesTheOldRecordOrTheNewWhole) {
    if (!ulvox::test::inFreshKillProcess("PrivateRoomStoreKillTest.AKilledTextWriteLeavesTheOldRecordOrTheNewWhole"))
        return;
    {
        auto database = openService();
        PrivateRoomStore store(*database, "acct", m_clock.function());
        runTask(store.createRoom(room.id, room.record.encoded(), yes, room.cipher.tag()));
        runTask(database->closeAndWait());
    }
    std::mt19937 random(20261230);
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::int64_t reported = -1;
        ASSERT_NO_FATAL_FAILURE(ulvox::test::runUntilKilled(
            random, [this](int channel) { writeUntilKilled(channel); },
            [&](std::int64_t word) { reported = std::max(reported, word); }));
        auto database = openService();
        ASSERT_NO_FATAL_FAILURE(ulvox::test::expectSoundAfterKill(database->database()));
        PrivateRoomStore store(*database, "acct", m_clock.function());
        const auto record = PrivateRoomRecord::restore(*runTask(store.room(room.id)));
        EXPECT_GE(record.sequence(), reported) << "a reported text was lost";
        EXPECT_LE(record.sequence(), reported + 1);
        EXPECT_EQ(rows(database->database(), "messages"), record.sequence());
        EXPECT_LE(rows(database->database(), "outbox"), 1);
        EXPECT_EQ(rows(database->database(), "replay:1"), 1);
        runTask(database->closeAndWait());
    }
}

}  // namespace
}  // namespace ulvox::rooms::test
