// The room service over real stores: devices A, B and C in one history
// (each its own account), their frames carried by hand between them. Rooms
// made, joined and written in; the owner removing a member and the key
// updates that follow; the send limit; join floods from fresh keys; frames
// for no room; guards that give up when the generation moves.
#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/rooms/private_room_runtime.h"
#include "ulvoxen_app/rooms/tests/private_room_test_rooms.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::rooms::test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectTaskError;
using ulvox::test::runTask;


// A sent frame as the `send` hook records it. The time argument of the hook is not kept, so
// `deliver` gives frames a deadline of its own when it hands them to a receiver.
struct Frame {
    PrivateRoomMeshKind kind;
    Bytes bytes;
};

// The hooks made in `start` hold a reference to their Device and read its fields at each call, so
// a test steers a running service by changing them. The object must therefore stay at its address
// for as long as its runtime lives.
struct Device {
    std::shared_ptr<PrivateRoomStore> store;
    std::shared_ptr<PrivateRoomRuntime> runtime;
    std::vector<Frame> sent;
    // Raising it cancels an operation that began under the old value; an operation begun
    // afterwards goes through.
    std::int64_t generation = 0;
    bool eligible = true;
    // While false, a flush leaves the outbox as it is: nothing is sent and nothing is removed.
    bool links = true;
    // The device stops being eligible at its next send (its process goes).
    bool stopAtSend = false;
};

class PrivateRoomRuntimeTest : public ulvox::test::StorageTest {
protected:
    void SetUp() override { database = openService(); }
    // The order matters: the runtimes close first, then the devices let go of their stores, which
    // hold a reference to the database service, and only then does the database close. Tests that
    // start fewer than three devices leave the other runtimes null, hence the check.
    void TearDown() override {
        for (auto* device : {&a, &b, &c})
            if (device->runtime) runTask(device->runtime->close());
        a = b = c = Device{};
        runTask(database->closeAndWait());
        StorageTest::TearDown();
    }
    // Can be called again for the same Device to play a restart: store and runtime are new, the
    // history under `account` is the old one, and the fields of the Device, such as `sent` and
    // `generation`, keep their values.
    void start(Device& device, const std::string& account) {
        device.store = std::make_shared<PrivateRoomStore>(*database, account, m_clock.function());
        runTask(device.store->readInitialPresence(yes));
        PrivateRoomHooks hooks;
        hooks.generation = [&device] { return device.generation; };
        hooks.eligible = [&device] { return device.eligible; };
        hooks.hasLinks = [&device] { return device.links; };
        // A pass running in the background has no caller to throw to, so its error is turned into
        // a test failure here.
        hooks.reportFailure = [](std::exception_ptr error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                ADD_FAILURE() << "background flush failed: " << failure.what();
            }
        };
        hooks.send = [&device](PrivateRoomMeshKind kind, Bytes data, std::chrono::microseconds,
                               std::function<bool()> live) -> QCoro::Task<void> {
            // A frame whose `live` check already answers false is dropped without an error. The
            // stop comes after the recording, so with `stopAtSend` the frame in hand still counts
            // as sent and the device is ineligible from then on.
            if (live()) device.sent.push_back(Frame{kind, std::move(data)});
            if (device.stopAtSend) device.eligible = false;
            co_return;
        };
        device.runtime = std::make_shared<PrivateRoomRuntime>(device.store, std::move(hooks));
    }
    // One outbox pass a minute apart, so the send limit never holds a
    // frame back here.
    void flush(Device& device) {
        // The devices share this clock, so a flush of one of them also moves time on for the
        // others.
        m_clock.time += 61s;
        runTask(device.runtime->flush());
    }
    // What `from` sent since the last delivery, handed to each receiver.
    void deliver(Device& from, std::initializer_list<Device*> to) {
        // The list is emptied before any frame is handed over. What a receiver sends while it
        // handles a frame, even when `from` is itself among the receivers, lands in a fresh list
        // and waits for the next delivery.
        const auto frames = std::exchange(from.sent, {});
        for (Device* device : to)
            for (const auto& frame : frames)
                runTask(device->runtime->receive(frame.kind, frame.bytes, m_clock.time + 1h, yes));
    }
    // A joins B (and C) by A's link, until the certificates are in.
    void joinAll(const ::ulvox::PrivateRoomRecord& room, std::initializer_list<Device*> members) {
        // The requests reach A one by one, but A flushes once at the end, and that single pass
        // must carry the certificates of all the new members. Every listed member hears all of
        // these frames, including those meant for another.
        for (Device* member : members) {
            runTask(member->runtime->join(room.invitation, member == &b ? "Bea" : "Cy", yes));
            flush(*member);
            deliver(*member, {&a});
        }
        flush(a);
        deliver(a, members);
    }
    // Lines come in the order in which `messages` returns them; a test that does not want to
    // depend on it sorts them first.
    std::vector<std::string> texts(Device& device, const std::string& room) {
        std::vector<std::string> out;
        for (const auto& line : runTask(device.runtime->messages(room, std::nullopt)))
            out.push_back(line.authorName + ": " + line.text);
        return out;
    }
    // The argument is a LIKE pattern, not a plain name: "%" counts the feature records of every
    // namespace, and an underscore, as in "private_room_v1", matches any one character.
    std::int64_t rows(const std::string& like) {
        return runTask(database->run([like](SqlDatabase& db) {
            auto statement = db.prepare("SELECT COUNT(*) FROM feature_records WHERE namespace LIKE ?1");
            statement.bind(1, like);
            statement.step();
            return statement.integer(0);
        }));
    }

    // Declared before the devices, so that it is destroyed after them and no store outlives the
    // service it refers to.
    std::unique_ptr<DatabaseService> database;
    Device a, b, c;
};

TEST_F(PrivateRoomRuntimeTest, JoinWriteAndReadAllWays) {
    start(a, "A");
    start(b, "B");
    start(c, "C");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    EXPECT_TRUE(room.owner());
    EXPECT_TRUE(PrivateRoomInvitation::recognizes(room.invitation.link));
    const auto joined = runTask(b.runtime->join(runTask(b.runtime->openInvitation(room.invitation.link)), "Bea", yes));
    EXPECT_FALSE(joined.membership.certified);
    // B has the room but no certificate yet, so writing is refused until A's answer has been
    // delivered.
    expectTaskError<FeatureAdmissionCancelled>(b.runtime->write(room.invitation.roomId, "too soon", yes),
                                               "FeatureAdmissionCancelled");
    // Joining again with the same link queues nothing new.
    runTask(b.runtime->join(room.invitation, "Bea", yes));
    EXPECT_EQ(runTask(b.store->pending(room.invitation.roomId)).size(), 1u);
    flush(b);
    deliver(b, {&a});
    flush(a);
    deliver(a, {&b});
    EXPECT_TRUE(runTask(b.runtime->room(room.invitation.roomId))->membership.certified);
    EXPECT_TRUE(runTask(b.store->pending(room.invitation.roomId)).empty()) << "the answered request left the outbox";
    joinAll(room, {&c});

    // The surrounding spaces are there to be trimmed: the lines compared below hold "hello from A"
    // without them.
    runTask(a.runtime->write(room.invitation.roomId, "  hello from A  ", yes));
    runTask(b.runtime->write(room.invitation.roomId, "hello from B", yes));
    runTask(c.runtime->write(room.invitation.roomId, "hello from C", yes));
    for (Device* from : {&a, &b, &c}) {
        flush(*from);
        deliver(*from, {&a, &b, &c});  // each hears its own echo too
    }
    // A writer keeps its text when it writes it and then receives its own frame again. Exactly
    // three lines on each device show that the echo added no second copy.
    for (Device* device : {&a, &b, &c}) {
        auto lines = texts(*device, room.invitation.roomId);
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines, (std::vector<std::string>{"Ana: hello from A", "Bea: hello from B", "Cy: hello from C"}));
    }
    const auto members = runTask(a.runtime->members(room.invitation.roomId, std::nullopt));
    ASSERT_TRUE(members);
    // Bea and Cy; the owner is not listed among its own members.
    EXPECT_EQ(members->size(), 2u);
    EXPECT_TRUE(runTask(b.runtime->members(room.invitation.roomId, std::nullopt))->empty()) << "not the owner";
}

TEST_F(PrivateRoomRuntimeTest, RemovedMemberReadsNothingNewAndItsOldRevisionTextIsDropped) {
    start(a, "A");
    start(b, "B");
    start(c, "C");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    const std::string id = room.invitation.roomId;
    joinAll(room, {&b, &c});
    const auto cKey = runTask(c.runtime->room(id))->identityKey;

    runTask(a.runtime->removeMember(id, cKey, yes));
    // C writes before it learns anything; B takes its key update.
    runTask(c.runtime->write(id, "still here?", yes));
    flush(a);
    EXPECT_FALSE(runTask(a.store->rotation(id))) << "one page of members: the rotation ended";
    const auto updates = a.sent;
    EXPECT_GE(std::count_if(updates.begin(), updates.end(),
                            [](const Frame& frame) { return frame.kind == PrivateRoomMeshKind::keyUpdate; }),
              1);
    const auto remaining = runTask(a.runtime->members(id, std::nullopt));
    ASSERT_TRUE(remaining);
    ASSERT_EQ(remaining->size(), 1u);
    EXPECT_EQ(remaining->front().revision, 2) << "B's certificate was renewed";
    // Both devices hear the same key updates, but only B moves to revision 2. Hearing the frames
    // does not help C, which stays at revision 1.
    deliver(a, {&b, &c});
    EXPECT_EQ(runTask(b.runtime->room(id))->invitation.revision, 2);
    EXPECT_EQ(runTask(c.runtime->room(id))->invitation.revision, 1);

    flush(c);
    deliver(c, {&a, &b});
    EXPECT_TRUE(texts(a, id).empty()) << "a packet of the old revision finds no room";
    EXPECT_TRUE(texts(b, id).empty());

    runTask(a.runtime->write(id, "without C", yes));
    runTask(b.runtime->write(id, "agreed", yes));
    flush(a);
    deliver(a, {&b, &c});
    flush(b);
    deliver(b, {&a, &c});
    EXPECT_EQ(texts(a, id).size(), 2u);
    EXPECT_EQ(texts(b, id).size(), 2u);
    // The one line left is C's own, kept on its device when it was written. The two texts written
    // under revision 2 were delivered to C as well and add nothing.
    EXPECT_EQ(texts(c, id), std::vector<std::string>{"Cy: still here?"}) << "C reads nothing new";

    // C asking again under its old key is not answered.
    runTask(c.runtime->join(room.invitation, "Cy", yes));
    flush(c);
    deliver(c, {&a});
    EXPECT_FALSE(runTask(a.store->member(id, cKey)));
}

TEST_F(PrivateRoomRuntimeTest, AnOwnerTextQueuedUnderTheOldRevisionIsDroppedNotSent) {
    start(a, "A");
    start(b, "B");
    start(c, "C");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    const std::string id = room.invitation.roomId;
    joinAll(room, {&b, &c});
    a.links = false;
    runTask(a.runtime->write(id, "queued", yes));
    flush(a);
    // Counts texts only, since certificates and key updates share the outbox. It reads a single
    // page of 24 entries, which is enough for the few queued here.
    const auto queuedTexts = [&] {
        const auto entries = runTask(a.store->pending(id));
        return std::count_if(entries.begin(), entries.end(), [](const auto& entry) { return entry.isText(); });
    };
    EXPECT_EQ(queuedTexts(), 1) << "without links nothing is sent or removed";
    runTask(a.runtime->removeMember(id, runTask(b.runtime->room(id))->identityKey, yes));
    a.links = true;
    flush(a);
    // Without this check the loop below would also pass on an empty list and prove nothing.
    ASSERT_FALSE(a.sent.empty());
    for (const auto& frame : a.sent) EXPECT_EQ(frame.kind, PrivateRoomMeshKind::keyUpdate) << "no old text went out";
    EXPECT_EQ(queuedTexts(), 0);
}

TEST_F(PrivateRoomRuntimeTest, EightFramesAMinuteAndTheNinthWaitsItsTurn) {
    start(a, "A");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    // With links up, the passes started by the writes themselves could send frames before the
    // counting begins.
    a.links = false;
    for (int n = 0; n < 10; ++n) runTask(a.runtime->write(room.invitation.roomId, "text " + std::to_string(n), yes));
    // Let the writes' own passes end, and start the circle at the top.
    runTask(a.runtime->flush());
    runTask(a.store->saveDispatchCursor(std::nullopt, yes));
    a.links = true;
    m_clock.time += 61s;
    runTask(a.runtime->flush());
    EXPECT_EQ(a.sent.size(), 8u);
    m_clock.time += 30s;
    runTask(a.runtime->flush());
    EXPECT_EQ(a.sent.size(), 8u) << "still within the minute";
    // 30 s and 31 s make 61 s since the first eight left, so their minute is over and the two
    // waiting frames can go.
    m_clock.time += 31s;
    runTask(a.runtime->flush());
    ASSERT_EQ(a.sent.size(), 10u);
    // Sending does not take a text out of the outbox, so all ten are still queued. Ten frames were
    // sent; had one gone out twice, at most nine different ones would be in this set and the
    // comparison would fail.
    std::set<Bytes> sent;
    for (const auto& frame : a.sent) sent.insert(frame.bytes);
    std::set<Bytes> queued;
    for (const auto& entry : runTask(a.store->pending(room.invitation.roomId))) queued.insert(entry.bytes());
    EXPECT_EQ(sent, queued) << "the ninth and tenth went first in the new minute, each once";
}

TEST_F(PrivateRoomRuntimeTest, JoinFloodFromFreshKeysStaysBoundedAndTheOwnerStillWrites) {
    start(a, "A");
    const auto created = runTask(a.runtime->create("Garden", "Ana", yes));
    const auto invitation = PrivateRoomInvitation::open(created.invitation.link);
    const auto cipher = PrivateRoomCipher::fromInvitation(invitation);
    int refused = 0;
    for (int n = 0; n < 1000; ++n) {
        const auto stranger = MeshIdentity::create();
        const auto packet = cipher.sealMembership(PrivateRoomMembership::request(invitation, stranger, "S"));
        try {
            runTask(a.runtime->receive(PrivateRoomMeshKind::message, packet.bytes(), m_clock.time + 1h, yes));
        } catch (const StateError& error) {
            EXPECT_EQ(std::string(error.what()), kRoomSendQueueFull);
            ++refused;
        }
    }
    // The limit is 512 / 2 = 256 membership frames. Each accepted request queues one certificate,
    // so 256 of the 1000 strangers get in and 744 are refused.
    EXPECT_EQ(refused, 1000 - kRoomMembershipFrameLimit);
    const std::string id = created.invitation.roomId;
    EXPECT_EQ(runTask(a.runtime->members(id, std::nullopt))->size(), kRoomPage);
    const auto members = rows("private_room_v1:A:" + id + ":members");
    const auto outbox = rows("private_room_v1:A:" + id + ":outbox");
    EXPECT_LE(members, kRoomMembershipFrameLimit);
    EXPECT_LE(outbox, kRoomMembershipFrameLimit);
    EXPECT_LE(a.runtime->recentSends(), kRoomFramesPerWindow);
    // Membership frames fill at most 256 of the 512 places, so the owner's text still finds room
    // after the flood.
    runTask(a.runtime->write(id, "the owner still speaks", yes));
    EXPECT_EQ(texts(a, id), std::vector<std::string>{"Ana: the owner still speaks"});
}

TEST_F(PrivateRoomRuntimeTest, ARotationCutShortByARestartResumesAfterItsCursor) {
    start(a, "A");
    const auto created = runTask(a.runtime->create("Garden", "Ana", yes));
    const std::string id = created.invitation.roomId;
    const auto invitation = PrivateRoomInvitation::open(created.invitation.link);
    const auto cipher = PrivateRoomCipher::fromInvitation(invitation);
    std::vector<std::string> keys;
    for (int n = 0; n < 30; ++n) {
        const auto member = MeshIdentity::create();
        const auto request = PrivateRoomMembership::request(invitation, member, "M" + std::to_string(n));
        keys.push_back(request.signing());
        runTask(a.runtime->receive(PrivateRoomMeshKind::message, cipher.sealMembership(request).bytes(),
                                   m_clock.time + 1h, yes));
    }
    flush(a);
    // Walks the whole outbox page by page, because the number expected is larger than one page. A
    // page shorter than 24 is the last one.
    const auto keyUpdates = [&] {
        std::int64_t count = 0;
        std::optional<std::string> after;
        for (;;) {
            const auto page = runTask(a.store->pending(id, after));
            for (const auto& entry : page) count += entry.kind() == PrivateRoomMeshKind::keyUpdate ? 1 : 0;
            if (page.size() < kRoomPage) return count;
            after = page.back().storageId();
        }
    };
    // Only the rotation's key updates are left to send, so the first pass
    // sends one and the device goes right after its first page of members.
    for (std::optional<std::string> after;;) {
        const auto page = runTask(a.store->pending(id, after));
        for (const auto& entry : page) runTask(a.store->removePending(id, entry, yes));
        if (page.size() < kRoomPage) break;
        after = page.back().storageId();
    }
    m_clock.time += 61s;
    // Set before the removal, so that it also holds for a pass which the removal starts by itself.
    a.stopAtSend = true;
    runTask(a.runtime->removeMember(id, keys.front(), yes));
    runTask(a.runtime->flush());
    const auto cut = runTask(a.store->rotation(id));
    ASSERT_TRUE(cut) << "the first page of members was handled, the rest waits";
    ASSERT_TRUE(cut->cursor);
    // 24 of the 29 remaining members were handled before the stop, which leaves 5 for the
    // restarted device.
    EXPECT_EQ(keyUpdates(), static_cast<std::int64_t>(kRoomPage));

    // The device starts again over the same history.
    runTask(a.runtime->close());
    a.stopAtSend = false;
    a.eligible = true;
    start(a, "A");
    flush(a);
    EXPECT_FALSE(runTask(a.store->rotation(id))) << "the rotation finished after its cursor";
    // 24 from before the stop and 5 after it. A higher number would mean that the resumed rotation
    // handled some member twice.
    EXPECT_EQ(keyUpdates(), 29) << "each remaining member got one key update";
    std::int64_t renewed = 0;
    std::optional<std::string> after;
    for (;;) {
        const auto page = runTask(a.runtime->members(id, after));
        ASSERT_TRUE(page);
        for (const auto& member : *page) renewed += member.revision == 2 ? 1 : 0;
        if (page->size() < kRoomPage) break;
        after = page->back().signingKey;
    }
    EXPECT_EQ(renewed, 29);
}

TEST_F(PrivateRoomRuntimeTest, TenThousandFramesForNoRoomWriteNothing) {
    start(a, "A");
    runTask(a.runtime->create("Garden", "Ana", yes));
    // Counts the records of all namespaces, so a write anywhere in the feature records would show
    // up in the comparison at the end.
    const std::int64_t before = rows("%");
    const auto stranger = MeshIdentity::create();
    // A complete room of another owner, with packets sealed by its own cipher. What turns the
    // frames away is that A has no such room, not that they are malformed.
    const auto other = PrivateRoomInvitation::issue(stranger, Bytes(32, 4), 1, roomIdentifier(9), "Elsewhere");
    const auto cipher = PrivateRoomCipher::fromInvitation(other);
    const auto packet = cipher.sealMembership(PrivateRoomMembership::request(other, stranger, "S")).bytes();
    const auto certificate = PrivateRoomMembership::request(other, stranger, "S").certify(stranger, other);
    const auto next = PrivateRoomInvitation::issue(stranger, Bytes(32, 5), 2, roomIdentifier(9), "Elsewhere");
    const auto update = PrivateRoomKeyUpdate::issue(stranger, other, next, certificate).packet.bytes();
    for (int n = 0; n < 10000; ++n) {
        const bool key = n % 2 == 1;
        runTask(a.runtime->receive(key ? PrivateRoomMeshKind::keyUpdate : PrivateRoomMeshKind::message,
                                   key ? update : packet, m_clock.time + 1h, yes));
    }
    EXPECT_EQ(rows("%"), before);
}

TEST_F(PrivateRoomRuntimeTest, AGenerationChangeMidOperationCancelsAndLeavesNothing) {
    start(a, "A");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    // A QCoro task starts running when it is called, so the write has begun before the next line
    // raises the generation. The guard passed in stays the same; the generation alone cancels it.
    auto writing = a.runtime->write(room.invitation.roomId, "never", yes);
    ++a.generation;
    expectTaskError<FeatureAdmissionCancelled>(std::move(writing), "FeatureAdmissionCancelled");
    EXPECT_TRUE(texts(a, room.invitation.roomId).empty());
    EXPECT_TRUE(runTask(a.store->pending(room.invitation.roomId)).empty());
    // A new operation takes the new generation.
    runTask(a.runtime->write(room.invitation.roomId, "now", yes));
    EXPECT_EQ(texts(a, room.invitation.roomId).size(), 1u);
}

TEST_F(PrivateRoomRuntimeTest, ErasureHoldsRoomsBackAndReplaysStayRefused) {
    start(a, "A");
    start(b, "B");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    const std::string id = room.invitation.roomId;
    joinAll(room, {&b});
    runTask(a.runtime->write(id, "before", yes));
    flush(a);
    // A copy, because `deliver` empties `a.sent` and the same frames are needed again for the
    // replay after the erasure.
    const auto frames = a.sent;
    deliver(a, {&b});
    ASSERT_EQ(texts(b, id).size(), 1u);
    PrivateRoomStore::registerEraser(*database);
    int changes = 0;
    QObject::connect(b.runtime.get(), &PrivateRoomService::availabilityChanges, [&changes] { ++changes; });
    // The body may capture by reference because `runTask` returns only when the whole task has
    // ended. While it runs, rooms are unavailable and even listing them is refused.
    runTask(b.runtime->duringHistoryErasure([&]() -> QCoro::Task<void> {
        EXPECT_FALSE(b.runtime->available());
        expectTaskError<FeatureAdmissionCancelled>(b.runtime->rooms(std::nullopt, yes), "FeatureAdmissionCancelled");
        co_await database->run([](SqlDatabase& db) {
            SqlTransaction transaction(db);
            PrivateRoomStore::eraseTextRows(transaction);
            transaction.commit();
        });
    }));
    // One change when the rooms become unavailable and one when they return.
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(b.runtime->available());
    EXPECT_TRUE(texts(b, id).empty());
    for (const auto& frame : frames) runTask(b.runtime->receive(frame.kind, frame.bytes, m_clock.time + 1h, yes));
    EXPECT_TRUE(texts(b, id).empty()) << "the replay window still knows the old text";
    EXPECT_EQ(runTask(b.runtime->rooms(std::nullopt, yes)).size(), 1u);
}

TEST_F(PrivateRoomRuntimeTest, JoinRulesForOtherRevisionsAndOwners) {
    start(a, "A");
    start(b, "B");
    const auto room = runTask(a.runtime->create("Garden", "Ana", yes));
    const std::string id = room.invitation.roomId;
    joinAll(room, {&b});
    // Another owner's link of the same room identifier.
    const auto impostor = MeshIdentity::create();
    // Revision 5 is higher than the one B holds, yet it does not replace the room: for a known
    // identifier, an invitation from another owner is refused.
    const auto other = PrivateRoomInvitation::issue(impostor, Bytes(32, 7), 5, id, "Garden");
    expectTaskError<StateError>(b.runtime->join(runTask(b.runtime->openInvitation(other.link())), "Bea", yes),
                                kRoomUsesDifferentInvitation);
    expectTaskError<FormatError>(b.runtime->openInvitation("ulvoxen:room/AAAA"), kInvalidPrivateRoomLink);
}

}  // namespace
}  // namespace ulvox::rooms::test
