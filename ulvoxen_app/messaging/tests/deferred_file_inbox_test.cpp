// The inbox of files contacts offered through deferred prekeys, on virtual
// time: staging an offer (again, differently, past capacity), the binding of
// a message to its file, the key served to the decryption of parts,
// finishing inside the caller's transaction, stopping, and recovery's view.
#include <gtest/gtest.h>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

const std::string kPeer(64, 'e');
const std::string kHash(64, 'f');

// A file lives in two rows and one vault slot: "offer:" plus the file id holds the encoded record,
// "uid:" plus the message's unique id holds the file id, and the slot for the file id holds the
// key. The helpers move a file along stage, offer, activate and finish, or write the rows
// directly.
class DeferredFileInboxTest : public DeferredStoreTest {
protected:
    // Pads the number with zeros to 64 characters: 100 becomes 61 zeros followed by "100".
    // Different non-negative indexes therefore give different ids of equal length.
    static std::string fileId(int index) {
        std::string id = std::to_string(index);
        return std::string(64 - id.size(), '0') + id;
    }
    // The digest is fixed to kHash, so a case that needs another digest builds its metadata by
    // hand.
    static DeferredFileMetadata metadata(const std::string& uniqueId, std::int64_t size = 100) {
        return DeferredFileMetadata{uniqueId, size, kHash};
    }
    // The key is one byte repeated 32 times, so a test can tell from the vault's content which
    // call's key was kept.
    DeferredIncomingFile stage(const std::string& uniqueId, const std::string& id, std::uint8_t key = 1) {
        return run(files().stage(allowed(), SecretBytes(Bytes(32, key)), metadata(uniqueId), id, kPeer));
    }
    // Writes the file's offer row as the message's transaction would.
    void storeOffer(const DeferredIncomingFile& file) {
        // The step is made before the database work starts and writes through the transaction it
        // is given. It does not commit; the commit below belongs to the caller.
        run(database.run([step = files().offerStep(file)](SqlDatabase& db) {
            SqlTransaction transaction(db);
            step(transaction);
            transaction.commit();
        }));
    }
    // The order matters: the offer row must be written before activation. The record is read back
    // at the end because the staged copy still carries its old state.
    DeferredIncomingFile active(const std::string& uniqueId, const std::string& id, std::uint8_t key = 1) {
        const DeferredIncomingFile staged = stage(uniqueId, id, key);
        storeOffer(staged);
        run(files().activate(staged, allowed()));
        return *run(files().find(id));
    }
    // Records the final digest and the finishing state, but leaves the key in the vault;
    // destroying it is the work of finish().
    void finishing(const DeferredIncomingFile& file) {
        run(database.run([step = files().finishStep(file, "final-digest")](SqlDatabase& db) {
            SqlTransaction transaction(db);
            step(transaction);
            transaction.commit();
        }));
    }
    // Writes both rows without going through stage(), so a record can be put in whatever state a
    // test needs. No key reaches the vault, and planting the same ids again overwrites the rows.
    void plant(const DeferredIncomingFile& file) {
        run(store.put(files().nameSpace(), "offer:" + file.fileId, file.encode()));
        run(store.put(files().nameSpace(), "uid:" + file.uid, file.fileId));
    }
    bool keyStored(const std::string& id) { return vault.slots.contains(files().slot(id)); }
    // Copies the key's bytes into the result, so they can be compared after withKey() has
    // returned.
    QCoro::Task<Bytes> keyEcho(const SecretBytes& key) { co_return Bytes(key.view().begin(), key.view().end()); }
};

TEST_F(DeferredFileInboxTest, BoundToFollowsTheMessageToItsFile) {
    EXPECT_FALSE(run(files().boundTo("none")));
    // Only the uid row is written here, with no offer row for file 9 behind it. The lookup must
    // then come back empty instead of failing.
    run(store.put(files().nameSpace(), "uid:dangling", fileId(9)));
    EXPECT_FALSE(run(files().boundTo("dangling"))) << "a binding without its record";
    const auto staged = stage("m1", fileId(1));
    const auto bound = run(files().boundTo("m1"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(*bound, staged);
    EXPECT_EQ(staged.state, IncomingFileState::staged);
    EXPECT_EQ(staged.created, nowMs());
    EXPECT_EQ(vault.slots.at(files().slot(fileId(1))), Bytes(32, 1));
}

// The rows below each change one thing against the staged offer: file id, sender, size (101
// instead of 100) or digest. One difference is enough for a refusal.
TEST_F(DeferredFileInboxTest, AnOfferOfTheSameMessageMustBeTheSameFile) {
    const auto staged = stage("m1", fileId(1));
    struct Case {
        const char* name;
        std::string id;
        std::string peer;
        DeferredFileMetadata metadata;
    };
    const Case cases[] = {
        {"another file id", fileId(2), kPeer, metadata("m1")},
        {"another sender", fileId(1), std::string(64, 'd'), metadata("m1")},
        {"another size", fileId(1), kPeer, metadata("m1", 101)},
        {"another digest", fileId(1), kPeer, DeferredFileMetadata{"m1", 100, std::string(64, '0')}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        expectTaskError<StateError>(files().stage(allowed(), SecretBytes(Bytes(32, 2)), row.metadata, row.id, row.peer),
                                    "Original protected file unavailable");
    }
    // The same offer staged again replaces its key.
    EXPECT_EQ(stage("m1", fileId(1), 3), staged);
    // The record was still staged, so the key of 3s took the place of the key of 1s while the
    // record itself stayed equal.
    EXPECT_EQ(vault.slots.at(files().slot(fileId(1))), Bytes(32, 3));

    // After 24 hours even the identical offer is refused. Time is virtual, so nothing waits.
    advance(24h);
    expectTaskError<StateError>(files().stage(allowed(), SecretBytes(Bytes(32, 2)), metadata("m1"), fileId(1), kPeer),
                                "Original protected file unavailable");
}

TEST_F(DeferredFileInboxTest, AnOfferedOrActiveFileIsReturnedAndALaterOneIsRetired) {
    const auto offered = stage("m1", fileId(1));
    // Writing the offer row ends the stage in which a repeated offer may replace the key.
    storeOffer(offered);
    const auto again = stage("m1", fileId(1), 7);
    EXPECT_EQ(again.state, IncomingFileState::offered);
    EXPECT_EQ(vault.slots.at(files().slot(fileId(1))), Bytes(32, 1)) << "the key is confirmed, not replaced";
    // The two records are the offer row and the uid row of m1; staging again added no second pair.
    EXPECT_EQ(records(files().nameSpace()).size(), 2u);

    // With the key gone there is nothing to confirm the repeated offer against, and the new key is
    // not accepted in its place.
    vault.slots.erase(files().slot(fileId(1)));
    expectTaskError<StateError>(files().stage(allowed(), SecretBytes(Bytes(32, 2)), metadata("m1"), fileId(1), kPeer),
                                "Original receiving key unavailable");

    // The key is still missing from the vault here, yet the expected error is the retired one: for
    // these states the record's state decides before the key does.
    for (const IncomingFileState state : {IncomingFileState::finishing, IncomingFileState::finished,
                                          IncomingFileState::stopping, IncomingFileState::stopped}) {
        SCOPED_TRACE(std::string(incomingFileStateName(state)));
        plant(offered.withState(state));
        expectTaskError<StateError>(
            files().stage(allowed(), SecretBytes(Bytes(32, 2)), metadata("m1"), fileId(1), kPeer),
            "Original protected file retired");
    }
}

TEST_F(DeferredFileInboxTest, AtMost128FilesAreUnfinished) {
    // The ids run from 100 to 227, clear of file 1, which is staged afterwards.
    for (int index = 0; index < 128; ++index) {
        DeferredIncomingFile file;
        file.fileId = fileId(100 + index);
        file.uid = "planted-" + std::to_string(index);
        file.peer = kPeer;
        file.size = 1;
        file.hash = kHash;
        file.created = nowMs();
        // One active file and 127 offered ones make 128, which shows that both states take up a
        // place.
        file.state = index == 0 ? IncomingFileState::active : IncomingFileState::offered;
        plant(file);
    }
    expectTaskError<IncomingFileCapacityReached>(
        files().stage(allowed(), SecretBytes(Bytes(32, 2)), metadata("new"), fileId(1), kPeer),
        "Incoming file capacity reached");
    // The refused 129th file must leave no key behind, since no record would lead to it.
    EXPECT_FALSE(keyStored(fileId(1)));
    auto first = *run(files().find(fileId(100)));
    // The ids are unchanged, so this overwrites the first file's record. 127 unfinished files
    // remain and the new one takes the 128th place.
    plant(first.withState(IncomingFileState::stopped));
    EXPECT_EQ(stage("new", fileId(1)).uid, "new") << "a stopped file frees its place";
}

TEST_F(DeferredFileInboxTest, FinishingLandsInTheCallersTransactionAndFinishDestroysTheKey) {
    const auto file = active("m1", fileId(1));
    // No finish step has been written yet, so finish() refuses and the file can still be received.
    expectTaskError<StateError>(files().finish(file), "Missing durable protected file completion");
    EXPECT_TRUE(keyStored(fileId(1))) << "finishing an active file keeps its key";

    finishing(file);
    const auto written = *run(files().find(fileId(1)));
    EXPECT_EQ(written.state, IncomingFileState::finishing);
    EXPECT_EQ(written.finalDigest, "final-digest");
    // The finish step changes the state and the digest but keeps the creation time.
    EXPECT_EQ(written.created, file.created);

    // The argument still says active, as in the refused call above. It succeeds now because the
    // stored record says finishing: the stored state decides, not the caller's copy.
    run(files().finish(file));
    EXPECT_EQ(run(files().find(fileId(1)))->state, IncomingFileState::finished);
    EXPECT_FALSE(keyStored(fileId(1)));
    run(files().finish(file));
    EXPECT_EQ(run(files().find(fileId(1)))->state, IncomingFileState::finished) << "a second finish does nothing";
}

TEST_F(DeferredFileInboxTest, WritingTheFinishOfAnUnknownFileRollsBackTheCallersTransaction) {
    DeferredIncomingFile unknown;
    unknown.fileId = fileId(5);
    unknown.uid = "ghost";
    unknown.peer = kPeer;
    unknown.hash = kHash;
    const std::string nameSpace = files().nameSpace();
    expectTaskError<StateError>(
        database.run([step = files().finishStep(unknown, "digest"), nameSpace](SqlDatabase& db) {
            SqlTransaction transaction(db);
            // This unrelated row goes in first. The step then throws before the commit, so the
            // row's absence afterwards proves that the whole transaction was rolled back.
            db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
                .bindAll(nameSpace, std::string("other"), std::string("x"))
                .run();
            step(transaction);
            transaction.commit();
        }),
        "Missing protected file reservation");
    EXPECT_FALSE(record(nameSpace, "other"));
}

TEST_F(DeferredFileInboxTest, TheKeyIsServedOnlyToActiveValidFilesAndReadOnce) {
    const auto staged = stage("m1", fileId(1), 9);
    // The key is already in the vault, but a file that is merely staged does not get it served.
    expectTaskError<StateError>(files().withKey(staged, [this](const SecretBytes& key) { return keyEcho(key); }),
                                "Original receiving file unavailable");
    const auto file = active("m1", fileId(1), 9);
    // Counted after activation, so vault reads made while staging do not blur the comparison
    // below.
    const int readsBefore = vault.reads;
    for (int use = 0; use < 2; ++use) {
        EXPECT_EQ(run(files().withKey(file, [this](const SecretBytes& key) { return keyEcho(key); })), Bytes(32, 9));
    }
    EXPECT_EQ(vault.reads, readsBefore + 1) << "read from the vault once, then from memory";

    const auto other = active("m2", fileId(2));
    // This file's key was never served, so no copy is in memory and the missing slot shows at
    // once.
    vault.slots.erase(files().slot(fileId(2)));
    expectTaskError<StateError>(files().withKey(other, [this](const SecretBytes& key) { return keyEcho(key); }),
                                "Original receiving key unavailable");
    // The first file's key was served from memory a moment ago; its age must still refuse it after
    // 24 hours.
    advance(24h);
    expectTaskError<StateError>(files().withKey(file, [this](const SecretBytes& key) { return keyEcho(key); }),
                                "Original receiving file unavailable");
}

TEST_F(DeferredFileInboxTest, StopEndsEveryUnfinishedFileAndFinishesAFinishingOne) {
    const auto staged = stage("s", fileId(1));
    const auto live = active("a", fileId(2));
    const auto ending = active("f", fileId(3));
    finishing(ending);
    // The copy of the third file says active while its stored record says finishing. Its
    // completion is already durable, so stopping carries it through to finished instead of
    // discarding it.
    for (const auto& file : {staged, live, ending}) run(files().stop(file));
    EXPECT_EQ(run(files().find(fileId(1)))->state, IncomingFileState::stopped);
    EXPECT_EQ(run(files().find(fileId(2)))->state, IncomingFileState::stopped);
    EXPECT_EQ(run(files().find(fileId(3)))->state, IncomingFileState::finished);
    for (int index = 1; index <= 3; ++index) EXPECT_FALSE(keyStored(fileId(index)));
    // Stopping a stopped file again changes nothing, and the unknown message id below is accepted
    // without an error.
    run(files().stop(staged));
    EXPECT_EQ(run(files().find(fileId(1)))->state, IncomingFileState::stopped);
    // By the message's unique id, as the transport asks.
    run(files().stop(std::string("missing")));
}

TEST_F(DeferredFileInboxTest, RecoveryListsEveryFileByItsMessage) {
    stage("s", fileId(1));
    active("a", fileId(2));
    auto listed = run(files().recoverable());
    ASSERT_EQ(listed.size(), 2u);
    // The listing's order is not part of the contract here, so the staged file is swapped to the
    // front before the checks.
    if (listed[0].uniqueId != "s") std::swap(listed[0], listed[1]);
    EXPECT_EQ(listed[0].state, transport::DeferredFileState::staged);
    EXPECT_EQ(listed[0].uniqueId, "s");
    EXPECT_EQ(listed[0].peer, kPeer);
    EXPECT_EQ(listed[0].createdAt, ProtocolTime(std::chrono::milliseconds(nowMs())));
    EXPECT_EQ(listed[1].state, transport::DeferredFileState::active);
}

// A damaged offer record is set aside: staging, recovery and the other
// files go on, and the record is counted once however often it is met.
TEST_F(DeferredFileInboxTest, AnUnreadableOfferIsSetAsideAndTheRestGoOn) {
    stage("s", fileId(1));
    // The first damaged record cannot be parsed at all; the second is well-formed JSON but has
    // none of an offer's fields. Both must be set aside in the same way.
    run(store.put(files().nameSpace(), "offer:" + fileId(2), "{not an offer"));
    run(store.put(files().nameSpace(), "offer:" + fileId(3), "{}"));
    stage("t", fileId(4));
    const auto listed = run(files().recoverable());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(files().setAsideOffers(), 2u);
    EXPECT_EQ(run(files().recoverable()).size(), 2u);
    EXPECT_EQ(files().setAsideOffers(), 2u);
}

TEST_F(DeferredFileInboxTest, ARefusedOrClosedInboxStagesAndServesNothing) {
    permitted = false;
    expectTaskError<FeatureAdmissionCancelled>(
        files().stage(allowed(), SecretBytes(Bytes(32, 2)), metadata("m1"), fileId(1), kPeer),
        "FeatureAdmissionCancelled");
    // Neither the offer row nor the uid row may remain from a refused staging.
    EXPECT_TRUE(records(files().nameSpace()).empty());
    permitted = true;
    const auto file = active("m1", fileId(1));
    // The file is active, unexpired and has its key in the vault, so closing the inbox is the one
    // reason left for the refusal below.
    run(files().close());
    expectTaskError<StateError>(files().withKey(file, [this](const SecretBytes& key) { return keyEcho(key); }),
                                "Original receiving file unavailable");
}

}  // namespace
}  // namespace ulvox::test
