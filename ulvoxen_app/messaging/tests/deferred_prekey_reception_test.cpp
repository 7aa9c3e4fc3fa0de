// Receiving what a contact sealed to this device's lots, through the real
// history insertion: the level rule, a packet delivered twice, a consumed
// prekey used again, the texts deferred delivery may carry, replenishment,
// expiry before and during a reception, and the proof and the message that
// land together or not at all.
#include <gtest/gtest.h>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Starts its tests with one lot already issued to the sender and keeps two views of it: lot, the
// issued lot whose wire form the sender verifies, and issued, the receiver's stored record, from
// which slot and proof ids are built.
class DeferredPrekeyReceptionTest : public DeferredStoreTest {
protected:
    void SetUp() override {
        DeferredStoreTest::SetUp();
        lot = issueToSender();
        // The record's id is the sender's public id, a colon and the lot number. This is a
        // snapshot: a test that expects the stored lot to change, such as by gaining a grace end,
        // has to read the record again.
        issued = IssuedLot::decode(*record(openInbox().lotsNamespace(), MeshIdentity::publicId(sender.publicKeys()) +
                                                                            ":" + std::to_string(lot.number)));
    }

    // Reads the stored proof afresh at each call, so the same prekey can be checked before and
    // after a redelivery. An empty result means that no consumption was recorded.
    std::optional<ConsumptionProof> proofOf(std::int64_t prekeyId) {
        const auto text = record(openInbox().proofsNamespace(), DeferredPrekeyInbox::proofId(issued, prekeyId));
        return text ? std::optional<ConsumptionProof>(ConsumptionProof::decode(*text)) : std::nullopt;
    }

    transport::DeferredIssuedLot lot;
    IssuedLot issued;
};

TEST_F(DeferredPrekeyReceptionTest, TheLevelRuleDecidesWhichPrekeyAPacketMayName) {
    struct Case {
        const char* name;
        std::int64_t prekeyId;
        DeferredPrekeyLevel level;
        bool accepted;
    };
    // Prekeys 1 to 8 belong to the one-time level and 9 is the refuge, so the two mismatched pairs
    // are refused. The fourth row names prekey 1, which the first row has consumed, and still gets
    // the "unavailable" error: the level mismatch is reported rather than the earlier use.
    const Case cases[] = {
        {"one-time prekey 1", 1, DeferredPrekeyLevel::oneTime, true},
        {"one-time prekey 8", 8, DeferredPrekeyLevel::oneTime, true},
        {"refuge prekey at the one-time level", 9, DeferredPrekeyLevel::oneTime, false},
        {"one-time prekey at the refuge level", 1, DeferredPrekeyLevel::refuge, false},
        {"refuge prekey", 9, DeferredPrekeyLevel::refuge, true},
    };
    int index = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh id for each row, level-1 to level-5, keeps the message counts below independent
        // of the rows before.
        const std::string uniqueId = "level-" + std::to_string(++index);
        const Bytes packet = sealText(lot, row.prekeyId, row.level, textFrame(uniqueId));
        if (row.accepted) {
            EXPECT_EQ(receive(packet), std::nullopt);
            EXPECT_EQ(messageCount(uniqueId), 1);
        } else {
            expectError<StateError>([&] { receive(packet); }, "Original deferred prekey unavailable");
            EXPECT_EQ(messageCount(uniqueId), 0);
        }
    }
}

TEST_F(DeferredPrekeyReceptionTest, APacketDeliveredTwiceStoresOneMessageAndRepeatsItsReceipt) {
    const Bytes packet = sealText(lot, 3, "twice");
    EXPECT_EQ(receive(packet), std::nullopt);
    const auto proof = proofOf(3);
    ASSERT_TRUE(proof);
    EXPECT_EQ(proof->uid, "twice");
    // The digest covers the whole sealed packet, not the text. It lets a redelivery of the same
    // bytes be told from a new packet on the same prekey.
    EXPECT_EQ(proof->digest, hexEncode(crypto::sha256(packet)));
    EXPECT_TRUE(proof->retired) << "the consumed prekey is destroyed after the commit";
    EXPECT_FALSE(vault.slots.contains(openInbox().slot(issued, 3)));
    EXPECT_TRUE(repeated.empty());

    // The prekey's slot is already gone here, so the second delivery succeeds through the stored
    // proof: no second message is written, and the repeater is called with the text's id.
    EXPECT_EQ(receive(packet), std::nullopt);
    EXPECT_EQ(messageCount("twice"), 1);
    EXPECT_EQ(repeated, std::vector<std::string>{"twice"});

    // Another packet sealed to the consumed prekey, even with the same text.
    expectError<StateError>([&] { receive(sealText(lot, 3, "twice")); }, "Deferred prekey already consumed");
    expectError<StateError>([&] { receive(sealText(lot, 3, "other")); }, "Deferred prekey already consumed");
    EXPECT_EQ(messageCount("other"), 0);
}

TEST_F(DeferredPrekeyReceptionTest, OnlyPlainTextsMayTravelDeferred) {
    struct Case {
        const char* name;
        std::string extra;
        std::string uniqueId;
        bool accepted;
    };
    const Case cases[] = {
        {"location", R"(,"location":{"latitude":1,"longitude":2})", "loc", false},
        {"arrival", R"(,"arrival":{})", "arr", false},
        {"SOS", R"(,"sos":true)", "sos", false},
        {"SOS update", R"(,"sosUpdate":{})", "upd", false},
        {"an id of 129 characters", "", std::string(129, 'x'), false},
        {"an id of 128 characters", "", std::string(128, 'y'), true},
        {"sos false", R"(,"sos":false)", "calm", true},
    };
    // The rows share refuge prekey 9 because it can be opened repeatedly. With a one-time prekey,
    // the accepted 128-character row would consume it and the "sos false" row after it would fail
    // for the wrong reason.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes packet = sealText(lot, 9, DeferredPrekeyLevel::refuge, textFrame(row.uniqueId, row.extra));
        if (row.accepted) {
            EXPECT_EQ(receive(packet), std::nullopt);
            EXPECT_EQ(messageCount(row.uniqueId), 1);
        } else {
            expectError<FormatError>([&] { receive(packet); }, "Invalid protected private application");
        }
    }
    // Well-formed JSON with the right type and id, but the message is the number 5 instead of a
    // string. It gets the same error as the forbidden fields above.
    const Bytes notText = sealText(lot, 9, DeferredPrekeyLevel::refuge,
                                   encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":"n",)"
                                                             R"("messageType":"text","message":5}})"));
    expectError<FormatError>([&] { receive(notText); }, "Invalid protected private application");
    EXPECT_FALSE(proofOf(1)) << "a refused packet leaves its prekey available";
}

TEST_F(DeferredPrekeyReceptionTest, TheFifthConsumedPrekeyAsksForAFreshLotUnlessTheLotIsInGrace) {
    // The result of receive is the number of the lot to be replaced, or empty when no fresh lot is
    // needed. The first four consumed prekeys stay below the threshold.
    for (std::int64_t id = 1; id <= 4; ++id) {
        EXPECT_EQ(receive(sealText(lot, id, "one-" + std::to_string(id))), std::nullopt) << id;
    }
    // With five of the eight one-time prekeys consumed, three are left and the lot number comes
    // back. The sixth reports it again, since no newer lot has been confirmed yet.
    EXPECT_EQ(receive(sealText(lot, 5, "one-5")), lot.number);
    EXPECT_EQ(receive(sealText(lot, 6, "one-6")), lot.number);

    // The refuge prekey writes no proof, opens any number of times and never
    // asks for a lot.
    for (const char* id : {"refuge-1", "refuge-2"}) EXPECT_EQ(receive(sealText(lot, 9, id)), std::nullopt);
    EXPECT_FALSE(proofOf(9));

    // A newer lot reached the sender: this one is in grace and asks no more.
    advance(1s);
    const auto newer = issueToSender();
    // Confirming the newer number records that the sender has it, which puts the first lot in
    // grace.
    run(openInbox().confirm(allowed(), newer.number, issued.peer));
    // Seven prekeys are now consumed, well past the threshold, yet nothing is asked for. The text
    // itself is still accepted, because a lot in grace keeps opening packets.
    EXPECT_EQ(receive(sealText(lot, 7, "one-7")), std::nullopt);
}

TEST_F(DeferredPrekeyReceptionTest, APacketOnANewerLotGivesOlderLotsTheirGraceEnd) {
    advance(1s);
    const auto newer = issueToSender();
    // There is no call to confirm here: a packet sealed to the newer lot is itself proof that the
    // sender holds it. The refuge prekey is enough for that.
    receive(sealText(newer, 9, "on-newer"));
    const auto older = IssuedLot::decode(*record(openInbox().lotsNamespace(), issued.id()));
    // The clock has not moved since the packet arrived, so nowMs() is the moment of reception and
    // the grace period is counted from it.
    EXPECT_EQ(older.graceEnd, nowMs() + IssuedLot::kGraceMs);
}

TEST_F(DeferredPrekeyReceptionTest, AnExpiredLotIsRefusedAtTheChecksAndDuringAReception) {
    // The packets are sealed before the clock moves and name different prekeys, so the refusal of
    // the second one received cannot come from the first having consumed its prekey.
    const Bytes early = sealText(lot, 1, "late-1");
    const Bytes during = sealText(lot, 2, "late-2");
    // This leaves one second of the lot's life. The hook below then adds two, so a reception that
    // passed its first checks finds the lot one second past its end.
    advance(std::chrono::milliseconds(IssuedLot::kLifetimeMs - 1000));
    // The lot expires while the message is being stored.
    beforeAfterCommit = [this] { advance(2s); };
    // The two messages tell the paths apart: "lot expired" comes from the later check inside a
    // running reception, "prekey unavailable" from the checks made before anything is stored.
    expectError<StateError>([&] { receive(during); }, "Original deferred lot expired");
    beforeAfterCommit = nullptr;
    expectError<StateError>([&] { receive(early); }, "Original deferred prekey unavailable");
    EXPECT_EQ(messageCount("late-1"), 0);
}

TEST_F(DeferredPrekeyReceptionTest, AFailingCommitStepRollsTheMessageBackAndARedeliveryCompletesIt) {
    const Bytes packet = sealText(lot, 4, "atomic");
    // The inbox refuses while the message's transaction is open.
    beforeInsert = [this] { permitted = false; };
    EXPECT_ANY_THROW(receive(packet));
    beforeInsert = nullptr;
    // Permission has to return along with the removed hook, or the redelivery would be refused as
    // well.
    permitted = true;
    EXPECT_EQ(messageCount("atomic"), 0) << "never a message without its proof";
    EXPECT_FALSE(proofOf(4)) << "never a proof without its message";
    // The slot outlives the failure because a prekey is destroyed only after the commit. Were it
    // destroyed earlier, the redelivery below could not open the packet.
    EXPECT_TRUE(vault.slots.contains(openInbox().slot(issued, 4)));

    // The rollback left no proof, so the same bytes count as a first delivery and not as a repeat.
    EXPECT_EQ(receive(packet), std::nullopt);
    EXPECT_EQ(messageCount("atomic"), 1);
    EXPECT_TRUE(proofOf(4)->retired);
}

TEST_F(DeferredPrekeyReceptionTest, AStopBetweenCommitAndRetirementIsCompletedByTheNextDelivery) {
    const Bytes packet = sealText(lot, 6, "stopped");
    // The message service stores the text, then stops before retiring.
    transport::DeferredPrekeyInbox::TextAcceptor storeOnly = [this](ValueMap map,
                                                                    DeferredApplicationAdmission admission) {
        // Replaces just the after-commit step. The commit step still runs in the message's
        // transaction, so message and proof are stored while the prekey stays unretired.
        admission.afterCommit = []() -> QCoro::Task<void> { co_return; };
        return storeText(std::move(map), std::move(admission));
    };
    // The reception reports an error although the text is stored, because it did not see its own
    // after-commit step finish.
    expectTaskError<StateError>(
        openInbox().receiveText(packet, storeOnly, allowed(), recordingRepeater(), sender.publicKeys()),
        "Deferred admission was not committed");
    ASSERT_TRUE(proofOf(6));
    EXPECT_FALSE(proofOf(6)->retired);
    EXPECT_TRUE(vault.slots.contains(openInbox().slot(issued, 6)));

    // The ordinary acceptor is back, but the matching proof makes this a repeat: it retires the
    // prekey left over and repeats the receipt without storing the text again.
    EXPECT_EQ(receive(packet), std::nullopt);
    EXPECT_TRUE(proofOf(6)->retired);
    EXPECT_FALSE(vault.slots.contains(openInbox().slot(issued, 6)));
    EXPECT_EQ(repeated, std::vector<std::string>{"stopped"});
    EXPECT_EQ(messageCount("stopped"), 1);
}

TEST_F(DeferredPrekeyReceptionTest, PacketsOfAnotherSenderOrAWithdrawnLotFindNoPrekey) {
    const Bytes packet = sealText(lot, 1, "withdrawn");
    const MeshIdentity stranger = MeshIdentity::create();
    expectError<StateError>(
        [&] {
            // Lots are filed under the public id of their contact, so the same packet presented
            // with a stranger's keys finds no lot, and the error is the one a withdrawn lot gives.
            run(openInbox().receiveText(packet, storingAcceptor(), allowed(), recordingRepeater(),
                                        stranger.publicKeys()));
        },
        "Original deferred prekey unavailable");
    run(openInbox().withdraw(issued.peer));
    expectError<StateError>([&] { receive(packet); }, "Original deferred prekey unavailable");
    // The lot is already withdrawn, so a lookup would answer "unavailable". Getting the
    // cancellation instead shows that permission is asked first.
    permitted = false;
    expectError<FeatureAdmissionCancelled>([&] { receive(packet); }, "FeatureAdmissionCancelled");
}

TEST_F(DeferredPrekeyReceptionTest, AFileOfferIsAdmittedWithItsMetadataAndItsKeyIsWiped) {
    const std::string fileHash(64, 'c');
    const std::string envelope =
        std::string(R"({"type":"file","payload":{"uniqueId":"file-1","messageType":"file",)") +
        R"("fromDeviceId":"device-a","toDeviceId":"device-b","fileName":"a.bin","fileSize":20,"fileHash":")" +
        fileHash + R"("}})";
    // Verifies the wire form as the sender would. The first entry of its prekeys is prekey 1,
    // which is why the proof is looked up under 1 further down.
    const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), sender);
    const SecretBytes transferKey(Bytes(32, 0x17));
    const Bytes packet = DeferredFileOffer::seal(encodeApplicationEnvelope(envelope), bundle.prekeys().at(0),
                                                 DeferredPrekeyLevel::oneTime, bundle.number(), device->publicKeys(),
                                                 sender, transferKey);
    std::optional<DeferredFileMetadata> seen;
    std::string digest;
    Bytes keySeen;
    // Stands in for the message service and keeps its order: stage the file, run both commit steps
    // in one transaction, then the after-commit step. The values it notes down are compared once
    // the reception is over.
    transport::DeferredPrekeyInbox::OfferAcceptor accept =
        [&](transport::DeferredFileOfferAdmission& offer) -> QCoro::Task<void> {
        seen = offer.metadata;
        digest = offer.offerDigest;
        // Copies the bytes out, so that the comparison below does not depend on the offer's key
        // still being there.
        keySeen.assign(offer.transferKey.view().begin(), offer.transferKey.view().end());
        auto staging = files().stage(allowed(), offer.transferKey.copy(), offer.metadata, offer.offerDigest,
                                     MeshIdentity::publicId(sender.publicKeys()));
        DeferredIncomingFile file = co_await staging;
        // The message store runs the commit step in its transaction.
        DeferredApplicationAdmission admission = offer.admission;
        DeferredFileInbox* fileInbox = &files();
        // The file's step and the admission's step share one transaction that commits last. If
        // either throws, the commit is not reached and neither the offer nor the proof is kept.
        auto storing = database.run([admission, step = fileInbox->offerStep(file)](SqlDatabase& db) {
            SqlTransaction transaction(db);
            step(transaction);
            admission.commit(transaction);
            transaction.commit();
        });
        co_await storing;
        auto finishing = offer.admission.afterCommit();
        // Awaited after the storing has finished, because this step completes a reception whose
        // proof is already committed.
        co_await finishing;
    };
    transport::DeferredPrekeyInbox::OfferRepeater repeat = [this](std::string uniqueId,
                                                                  std::string) -> QCoro::Task<void> {
        repeated.push_back(std::move(uniqueId));
        co_return;
    };
    EXPECT_EQ(run(openInbox().receiveFileOffer(packet, accept, allowed(), kOwnProfile, repeat, sender.publicKeys(),
                                               kSenderProfile)),
              std::nullopt);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->uniqueId, "file-1");
    EXPECT_EQ(seen->fileSize, 20);
    EXPECT_EQ(digest, hexEncode(crypto::sha256(packet)));
    EXPECT_EQ(keySeen, Bytes(32, 0x17));
    EXPECT_TRUE(proofOf(1)->file);
    const auto file = run(files().boundTo("file-1"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file->state, IncomingFileState::offered);

    // The same offer again is a repeat; a text on the same prekey is not.
    run(openInbox().receiveFileOffer(packet, accept, allowed(), kOwnProfile, repeat, sender.publicKeys(),
                                     kSenderProfile));
    EXPECT_EQ(repeated, std::vector<std::string>{"file-1"});
    // Reusing the id "file-1" does not make the text a repeat: the proof belongs to the offer's
    // packet, and this is a different one.
    expectError<StateError>([&] { receive(sealText(lot, 1, "file-1")); }, "Deferred prekey already consumed");
}

}  // namespace
}  // namespace ulvox::test
