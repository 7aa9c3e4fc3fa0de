// The room store over a real encrypted history: the outbox limits (and the
// separate limit of membership frames), the replay window before and after
// the erasure of texts, the record checks of every change, rollback at any
// false answer of `current`, the tag index and the rotation rules.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/rooms/private_room_store.h"
#include "ulvoxen_app/rooms/tests/private_room_test_rooms.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::rooms::test {
namespace {

using namespace std::chrono_literals;
using ulvox::test::expectTaskError;
using ulvox::test::runTask;


// Drives the store on account acct, against a room that SetUp has just created. Each change is
// handed the encoded record its caller believes is stored, so a case must carry the newest record
// from one change to the next. Results are read back through the store and, where a refusal must
// leave nothing behind, by counting raw rows in feature_records. runTask finishes each task before
// the next line runs, so the steps of a case happen strictly in order.
class PrivateRoomStoreTest : public ulvox::test::StorageTest {
protected:
    void SetUp() override {
        database = openService();
        store = std::make_unique<PrivateRoomStore>(*database, "acct", m_clock.function());
        runTask(store->createRoom(room.id, room.record.encoded(), yes, room.cipher.tag()));
    }
    // The store is built over *database, so it goes first. The database is then closed before the
    // base class tears down the storage under it.
    void TearDown() override {
        store.reset();
        runTask(database->closeAndWait());
        StorageTest::TearDown();
    }
    // Reads the test clock at every call, so two entries built from it expire at the same time
    // only while the case leaves m_clock alone.
    ProtocolTime later() const { return m_clock.time + 24h; }
    // Counts the rows in the table itself instead of asking the store, so a half-undone change
    // would show up here. COUNT always yields one row, so a single step is enough even for an
    // empty namespace.
    std::int64_t rowCount(const std::string& part) {
        const std::string ns = privateRoomNamespace("acct", room.id, part);
        return runTask(database->run([ns](SqlDatabase& db) {
            auto statement = db.prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
            statement.bind(1, ns);
            statement.step();
            return statement.integer(0);
        }));
    }
    // Sends own text n with the record advanced, answering the new record.
    PrivateRoomRecord sendOwn(const PrivateRoomRecord& from, int n) {
        // `from` must be the record stored at this moment, or the store gives the change up.
        // Callers therefore pass the returned record to the next call.
        const PrivateRoomRecord next = from.nextText();
        const auto sealed = room.cipher.sealText(next.membership(), next.identity(), textIdentifier(n),
                                                 next.sequence(), "mine " + std::to_string(n));
        // The sealed text goes to the history, while the outbox row gets the fixed bytes of
        // textEntry. These cases look at rows and limits, not at the packet's content.
        runTask(store->sendText(room.id, from.encoded(), next.encoded(), sealed.text, room.textEntry(n, later()), yes));
        return next;
    }

    TestRoom room;
    std::unique_ptr<DatabaseService> database;
    std::unique_ptr<PrivateRoomStore> store;
};

TEST_F(PrivateRoomStoreTest, RecordsRestoreToTheSameRoomAndRefuseOtherTexts) {
    const auto restored = PrivateRoomRecord::restore(*runTask(store->room(room.id)));
    EXPECT_EQ(restored.encoded(), room.record.encoded());
    EXPECT_EQ(restored.invitation(), room.invitation);
    EXPECT_TRUE(restored.owner());
    EXPECT_EQ(restored.sequence(), 0);
    // Covers an empty array, text that is no JSON, and arrays of the wrong length or types. All
    // must end in the same error as an unavailable history.
    for (const char* broken : {"[]", "not json", "[\"a\",\"b\",true,\"c\"]", "[1,2,3,4,5]"}) {
        ulvox::test::expectError<FormatError>([&] { PrivateRoomRecord::restore(broken); }, kRoomHistoryUnavailable);
    }
    // A membership of other keys than the identity's.
    ulvox::test::expectError<FormatError>(
        [&] { PrivateRoomRecord::create(room.invitation, room.member, room.ownCertificate); },
        kRoomMembershipUnavailable);
    ulvox::test::expectError<FormatError>([&] { room.record.accept(room.ownCertificate); }, kWrongRoomAcceptance);
    // The record already holds this invitation, so it is no step forward. The rotation case below
    // shows update accepting room.next.
    ulvox::test::expectError<FormatError>([&] { room.record.update(room.invitation, room.ownCertificate); },
                                          kWrongStoredRoomRevision);
    EXPECT_EQ(runTask(store->roomForTag(room.cipher.tag())), room.id);
    // The tag is a fresh one, so only the room identifier can be the reason for the refusal.
    expectTaskError<StateError>(store->createRoom(room.id, room.record.encoded(), yes, Bytes(32, 3)),
                                kRoomAlreadyExists);
}

// The limit is reached by real sends, each advancing the record, so text 513 is refused with a
// valid record, a new identifier and the next sequence. Only the full queue can be the cause.
TEST_F(PrivateRoomStoreTest, FiveHundredTwelveTextsFillTheOutboxButKeyUpdatesStillQueue) {
    PrivateRoomRecord record = room.record;
    for (int n = 1; n <= 512; ++n) record = sendOwn(record, n);
    EXPECT_EQ(rowCount("outbox"), 512);
    const PrivateRoomRecord next = record.nextText();
    const auto sealed = room.cipher.sealText(next.membership(), next.identity(), textIdentifier(513), next.sequence(),
                                             "one too many");
    expectTaskError<StateError>(
        store->sendText(room.id, record.encoded(), next.encoded(), sealed.text, room.textEntry(513, later()), yes),
        kRoomSendQueueFull);
    EXPECT_EQ(rowCount("messages"), 512) << "nothing of the refused text is stored";
    // The stored record is still the one after text 512. Sequence 513 was not used up, and the
    // same text could be sent once there is room.
    EXPECT_EQ(*runTask(store->room(room.id)), record.encoded());

    // A key update is neither counted nor limited.
    runTask(store->certify(room.id, record.encoded(), room.memberCertificate, yes, room.keyEntry(0, later())));
    // The raw row count can therefore exceed 512, and must not be taken as the number of queued
    // texts.
    EXPECT_EQ(rowCount("outbox"), 513);
}

// Fills the outbox from both sides: 256 membership frames first, then 256 texts, 512 rows
// together. Frame 257 is refused although half of the outbox is still empty, so a flood of join
// requests can't keep the owner from writing.
TEST_F(PrivateRoomStoreTest, MembershipFramesHaveHalfTheOutboxAndTextsKeepTheRest) {
    // What the owner queues for join requests from fresh keys.
    for (int n = 0; n < 256; ++n) {
        // New keys in every round make every certificate another member. With one repeated
        // identity the count of 256 member rows below would not hold.
        const auto stranger = std::make_shared<const MeshIdentity>(MeshIdentity::create());
        const auto certificate =
            PrivateRoomMembership::request(room.invitation, *stranger, "S").certify(*room.owner, room.invitation);
        // The same room.record is expected in every round because certifying a member leaves the
        // room's record unchanged.
        runTask(store->certify(room.id, room.record.encoded(), certificate, yes, room.frameEntry(n, later())));
    }
    const auto stranger = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    const auto refused =
        PrivateRoomMembership::request(room.invitation, *stranger, "S").certify(*room.owner, room.invitation);
    expectTaskError<StateError>(
        store->certify(room.id, room.record.encoded(), refused, yes, room.frameEntry(256, later())),
        kRoomSendQueueFull);
    EXPECT_EQ(rowCount("members"), 256) << "the refused member's row went with its frame";
    // Looks the refused member up by signing key as well, since the count alone would not tell
    // whose row is missing.
    EXPECT_FALSE(runTask(store->member(room.id, refused.signing())));
    // The owner's texts still have their half.
    PrivateRoomRecord record = room.record;
    for (int n = 1; n <= 256; ++n) record = sendOwn(record, n);
    EXPECT_EQ(rowCount("outbox"), 512);
}

// A reservation is known by its reference. Repeating it with equal content is harmless and answers
// false, so a caller may retry; the same reference with other content is an error and doesn't
// overwrite the queued row.
TEST_F(PrivateRoomStoreTest, ReservingTheSameEntryTwiceKeepsOneRowAndOtherBytesAreRefused) {
    runTask(store->certify(room.id, room.record.encoded(), room.memberCertificate, yes, room.frameEntry(1, later())));
    EXPECT_FALSE(
        runTask(store->certify(room.id, room.record.encoded(), room.memberCertificate, yes, room.frameEntry(1, later()))));
    EXPECT_EQ(rowCount("outbox"), 1);
    // Takes the reference of frame 1 but carries 41 bytes of 1 instead of 40 bytes of 8.
    const PrivateRoomQueuedPacket other(room.frameEntry(1, later()).reference(), PrivateRoomMeshKind::message, false, 1,
                                        Bytes(41, 1), later());
    expectTaskError<StateError>(store->certify(room.id, room.record.encoded(), room.memberCertificate, yes, other),
                                kSendReservationChanged);
}

TEST_F(PrivateRoomStoreTest, ReplayWindowRefusesSeenAndOldSequencesAlsoAfterTheTextsAreErased) {
    // Receiving a text doesn't advance the room's record, so one expected value serves for the
    // whole case.
    const std::string expected = room.record.encoded();
    EXPECT_TRUE(runTask(store->receiveText(room.id, expected, room.memberText(1, 2000), yes)));
    // Sequence 2001 is new, so the identifier alone causes this refusal. The next two lines use
    // new identifiers, which leaves the sequence as their only cause.
    EXPECT_FALSE(runTask(store->receiveText(room.id, expected, room.memberText(1, 2001), yes))) << "same identifier";
    EXPECT_FALSE(runTask(store->receiveText(room.id, expected, room.memberText(2, 2000), yes))) << "same sequence";
    EXPECT_FALSE(runTask(store->receiveText(room.id, expected, room.memberText(3, 976), yes))) << "1024 below";
    // 2000 - 977 = 1023 is just inside the window. This also shows that the refused sequence 2001
    // did not move the window: measured from 2001 the distance would be 1024, and this text would
    // be refused.
    EXPECT_TRUE(runTask(store->receiveText(room.id, expected, room.memberText(4, 977), yes))) << "1023 below";

    // eraseTextRows works inside the caller's transaction and leaves the commit to the caller.
    runTask(database->run([](SqlDatabase& db) {
        SqlTransaction transaction(db);
        PrivateRoomStore::eraseTextRows(transaction);
        transaction.commit();
    }));
    EXPECT_EQ(rowCount("messages"), 0);
    EXPECT_TRUE(runTask(store->messages(room.id)).empty());
    // The row with this identifier is gone, so the refusal now has to come from the replay window,
    // which the erasure keeps.
    EXPECT_FALSE(runTask(store->receiveText(room.id, expected, room.memberText(1, 2000), yes)))
        << "a re-sent old text stays refused";
    EXPECT_EQ(rowCount("messages"), 0);
}

// Queues one text and one membership frame, so the erasure has something to take and something to
// leave in the same outbox.
TEST_F(PrivateRoomStoreTest, EraseTextRowsKeepsEverythingButTextsAndQueuedTexts) {
    PrivateRoomRecord record = sendOwn(room.record, 1);
    runTask(store->certify(room.id, record.encoded(), room.memberCertificate, yes, room.frameEntry(1, later())));
    runTask(database->run([](SqlDatabase& db) {
        SqlTransaction transaction(db);
        PrivateRoomStore::eraseTextRows(transaction);
        transaction.commit();
    }));
    const auto left = runTask(store->pending(room.id));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_FALSE(left[0].isText());
    EXPECT_EQ(rowCount("members"), 1);
    // The record still counts the erased text. Going back to the old sequence would make the next
    // own text reuse a number already sent.
    EXPECT_EQ(*runTask(store->room(room.id)), record.encoded());
}

TEST_F(PrivateRoomStoreTest, MessagesPageNewestFirst) {
    const std::string expected = room.record.encoded();
    for (int n = 1; n <= 30; ++n) {
        // Gives each text its own time of receipt, so the order does not depend on how equal times
        // are sorted.
        m_clock.time += 1ms;
        ASSERT_TRUE(runTask(store->receiveText(room.id, expected, room.memberText(n, n, "line " + std::to_string(n)), yes)));
    }
    const auto first = runTask(store->messages(room.id));
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first.front().text, "line 30");
    EXPECT_EQ(first.front().authorName, "Bea");
    EXPECT_FALSE(first.front().own);
    // The last message of a page is the cursor for the next one and is not repeated: 24 + 6 = 30.
    const auto second = runTask(store->messages(room.id, first.back()));
    ASSERT_EQ(second.size(), 6u);
    EXPECT_EQ(second.back().text, "line 1");
}

TEST_F(PrivateRoomStoreTest, AFalseAnswerAtAnyAskRollsTheChangeBack) {
    // Ask k answers false; every earlier ask true. The change must leave
    // nothing, whichever ask it was, until the one after its last.
    for (int k = 1;; ++k) {
        SCOPED_TRACE(k);
        int asked = 0;
        // False exactly once, at ask k. If a change asks three times, rounds 1 to 3 are cancelled
        // at one ask each, and round 4 runs through because its false answer is never reached.
        const PrivateRoomStore::Check current = [&asked, k] { return ++asked != k; };
        // Every round starts again from room.record, which works only because the cancelled rounds
        // before it left the stored record as it was.
        const PrivateRoomRecord next = room.record.nextText();
        const auto sealed = room.cipher.sealText(next.membership(), next.identity(), textIdentifier(1), 1, "once");
        bool done = false;
        try {
            runTask(store->sendText(room.id, room.record.encoded(), next.encoded(), sealed.text,
                                    room.textEntry(1, later()), current));
            done = true;
        } catch (const FeatureAdmissionCancelled&) {
        }
        if (done) {
            EXPECT_GE(k, 4) << "asked before, at the start and before the commit at least";
            EXPECT_EQ(rowCount("messages"), 1);
            break;
        }
        EXPECT_EQ(rowCount("messages"), 0);
        EXPECT_EQ(rowCount("outbox"), 0);
        EXPECT_EQ(*runTask(store->room(room.id)), room.record.encoded());
        // Ends the loop with a failure if the change keeps being cancelled, instead of running
        // forever.
        ASSERT_LT(k, 40);
    }
}

// The expected record guards against a change computed from an outdated state. A mismatch ends as
// a cancellation, not as a StateError, so the caller can start over from the new record.
TEST_F(PrivateRoomStoreTest, AChangeFromAReplacedRecordGivesUp) {
    const PrivateRoomRecord sent = sendOwn(room.record, 1);
    expectTaskError<FeatureAdmissionCancelled>(
        store->receiveText(room.id, room.record.encoded(), room.memberText(2, 1), yes), "FeatureAdmissionCancelled");
    // The same text is accepted with the current record, so the attempt given up did not mark it
    // as seen. Its sequence 1 doesn't clash with own text 1 either, as the two come from different
    // senders.
    EXPECT_TRUE(runTask(store->receiveText(room.id, sent.encoded(), room.memberText(2, 1), yes)));
}

// A rotation replaces the invitation, moves the tag and removes one member in a single change. The
// refused attempts come first and differ from the accepted one in one point each: the member is
// not stored yet, or the new tag equals the old.
TEST_F(PrivateRoomStoreTest, TagsMoveWithTheRevisionAndRotationRules) {
    const auto next = PrivateRoomCipher::fromInvitation(room.next);
    const auto renewedOwn = room.ownCertificate.renew(*room.owner, room.invitation, room.next);
    const PrivateRoomRecord updated = room.record.update(room.next, renewedOwn);
    const PrivateRoomRotation rotation{room.invitation.link(), later(), std::nullopt};
    // Not a member yet.
    expectTaskError<StateError>(store->startRotation(room.id, room.record.encoded(), updated.encoded(),
                                                     room.memberCertificate.signing(), yes, room.cipher.tag(),
                                                     next.tag(), rotation),
                                kRoomMembershipLocked);
    runTask(store->certify(room.id, room.record.encoded(), room.memberCertificate, yes, room.frameEntry(1, later())));
    // The same tag again.
    expectTaskError<StateError>(store->startRotation(room.id, room.record.encoded(), updated.encoded(),
                                                     room.memberCertificate.signing(), yes, room.cipher.tag(),
                                                     room.cipher.tag(), rotation),
                                kOriginalRevisionUnavailable);
    EXPECT_EQ(rowCount("members"), 1) << "a refused rotation changes nothing";
    runTask(store->startRotation(room.id, room.record.encoded(), updated.encoded(), room.memberCertificate.signing(),
                                 yes, room.cipher.tag(), next.tag(), rotation));
    EXPECT_FALSE(runTask(store->roomForTag(room.cipher.tag())));
    EXPECT_EQ(runTask(store->roomForTag(next.tag())), room.id);
    EXPECT_TRUE(runTask(store->removed(room.id, room.memberCertificate.signing())));
    EXPECT_EQ(runTask(store->rotation(room.id)), rotation);
    // The expected record and old tag are the current ones and the new tag is unused, so this
    // refusal comes from the rotation already begun or its removed member.
    expectTaskError<StateError>(store->startRotation(room.id, updated.encoded(), updated.encoded(),
                                                     room.memberCertificate.signing(), yes, next.tag(),
                                                     Bytes(32, 9), rotation),
                                kRoomMembershipLocked);
    // Finishing needs the rotation exactly as stored. A changed copy is refused and leaves it in
    // place, as the next line shows by finishing it.
    expectTaskError<StateError>(store->finishRotation(room.id, rotation.after("x"), yes), kRoomKeyChangeUnavailable);
    runTask(store->finishRotation(room.id, rotation, yes));
    EXPECT_FALSE(runTask(store->rotation(room.id)));
}

// Two rooms with 20 and 10 queued texts give a first page of 24, with all 20 of the first room and
// 4 of the second, then a page of 6.
TEST_F(PrivateRoomStoreTest, DispatchPagesWalkEveryOutboxAndEndEmptyAfterTheLast) {
    TestRoom second;
    second.id = roomIdentifier(2);
    // The defaults were built for roomIdentifier(1), so everything used later is rebuilt in order.
    // second.cipher is not, which is why the loop below makes its own cipher.
    second.invitation = PrivateRoomInvitation::issue(*second.owner, Bytes(32, 5), 1, second.id, "Yard");
    second.ownCertificate =
        PrivateRoomMembership::request(second.invitation, *second.owner, "Ana").certify(*second.owner, second.invitation);
    second.record = PrivateRoomRecord::create(second.invitation, second.owner, second.ownCertificate);
    runTask(store->createRoom(second.id, second.record.encoded(), yes, Bytes(32, 6)));
    PrivateRoomRecord record = room.record;
    for (int n = 1; n <= 20; ++n) record = sendOwn(record, n);
    PrivateRoomRecord other = second.record;
    for (int n = 1; n <= 10; ++n) {
        const PrivateRoomRecord next = other.nextText();
        const auto cipher = PrivateRoomCipher::fromInvitation(second.invitation);
        const auto sealed = cipher.sealText(next.membership(), next.identity(), textIdentifier(100 + n), next.sequence(), "x");
        runTask(store->sendText(second.id, other.encoded(), next.encoded(), sealed.text,
                                second.textEntry(100 + n, later()), yes));
        other = next;
    }
    // Outboxes of accounts whose names start alike, on either side of this
    // account's key range: never part of its walk.
    const auto entry = second.textEntry(500, later());
    runTask(database->run([entry](SqlDatabase& db) {
        // The character after acct decides the order: 0 sorts before the colon and z after it. A
        // range that is too wide at either end would pick up one of these rows and break the page
        // checks.
        for (const char* ns : {"private_room_v1:acct0:" "AAAAAAAAAAAAAAAAAAAAAAAA:outbox",
                               "private_room_v1:acctz:" "AAAAAAAAAAAAAAAAAAAAAAAA:outbox"}) {
            // Written straight into the table, as a store of account acct would not write under
            // another account's namespace.
            db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
                .bind(1, ns)
                .bind(2, entry.storageId())
                .bind(3, entry.encoding())
                .step();
        }
    }));
    const auto first = runTask(store->dispatchPage());
    ASSERT_EQ(first.size(), 24u);
    EXPECT_EQ(first.front().room, room.id);
    EXPECT_EQ(first.back().room, second.id);
    // Names the last entry handled by both its storage identifier and its room, because the walk
    // crosses from one room's outbox into the next.
    const PrivateRoomStore::DispatchCursor cursor{first.back().packet.storageId(), first.back().room};
    runTask(store->saveDispatchCursor(cursor, yes));
    EXPECT_EQ(runTask(store->dispatchCursor()), cursor);
    const auto rest = runTask(store->dispatchPage(cursor));
    ASSERT_EQ(rest.size(), 6u);
    const PrivateRoomStore::DispatchCursor last{rest.back().packet.storageId(), rest.back().room};
    // An empty page marks the end of the walk. It doesn't wrap round by itself; clearing the saved
    // cursor is a separate step.
    EXPECT_TRUE(runTask(store->dispatchPage(last)).empty());
    runTask(store->saveDispatchCursor(std::nullopt, yes));
    EXPECT_FALSE(runTask(store->dispatchCursor()));
}

TEST_F(PrivateRoomStoreTest, PresenceIsReadOnceAndAnEmptyAccountIsRefused) {
    // A second store on the same database has to find out about the room that SetUp created
    // through the first one.
    PrivateRoomStore fresh(*database, "acct", m_clock.function());
    runTask(fresh.readInitialPresence(yes));
    EXPECT_EQ(fresh.presence(), PrivateRoomStore::Presence::some);
    PrivateRoomStore other(*database, "other", m_clock.function());
    runTask(other.readInitialPresence(yes));
    EXPECT_EQ(other.presence(), PrivateRoomStore::Presence::none);
    EXPECT_TRUE(runTask(other.rooms(std::nullopt)).empty());
    ulvox::test::expectError<ArgumentError>([&] { PrivateRoomStore(*database, "", m_clock.function()); },
                                            kMissingRoomAccount);
}

}  // namespace
}  // namespace ulvox::rooms::test
