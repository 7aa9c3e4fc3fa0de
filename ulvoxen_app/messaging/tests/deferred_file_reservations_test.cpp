// The file side of the sending deferred store: when a file is reserved for
// an absent contact and when it goes the ordinary way, the state of its
// record, the transfer key in the vault, the writers that seal its parts,
// the finishing part sealed once, retirement with writers open, the sweep
// and the recovery after a restart; and what the absent contact can open.
#include <gtest/gtest.h>

#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::DeferredFileReservation;

// Each test plays both sides: it accepts a prekey lot from the absent contact, lets the outbox
// reserve and seal, then opens the result with the contact's own keys. Three pieces of state must
// agree throughout: the record stored under "media:" and the file's id, the 32-byte transfer key
// in the vault slot, and the count of open writers. The order is lot, reservation, writer, sealed
// part, because without a usable lot the reservation comes back empty and the file goes the
// ordinary way. Time moves only through the fixture's clock, so deadlines are met exactly.
class DeferredFileReservationsTest : public DeferredOutboxTest {
protected:
    // The size 204800 and the digest of 64 times "a" are spelled out again in baseRecord. Change
    // them in both places, or the records written by hand no longer belong to the file being
    // reserved.
    static DeferredFileMetadata metadataOf(const std::string& uniqueId, std::int64_t size = 204'800) {
        return DeferredFileMetadata{uniqueId, size, std::string(64, 'a')};
    }
    // The id is pasted into the JSON unescaped, so test ids must hold no quotes or backslashes.
    // Tests compare the opened offer with this frame byte for byte.
    static Bytes offerFrame(const std::string& uniqueId) {
        return encodeApplicationEnvelope(R"({"type":"file","payload":{"uniqueId":")" + uniqueId +
                                         R"(","messageType":"file","fileName":"a.bin"}})");
    }
    // The size counts the chunk text alone; the JSON and the envelope around it make the frame
    // longer than that.
    static Bytes partFrame(std::size_t size) {
        return encodeApplicationEnvelope(R"({"type":"file","payload":{"chunk":")" + std::string(size, 'c') + "\"}}");
    }

    // An empty result means the file goes the ordinary way, while an expired or changed file
    // throws instead. Tests that expect a deferred file must therefore check the optional before
    // they use it.
    std::optional<DeferredFileReservation> reserveFile(const std::string& uniqueId, bool routed = false,
                                                       std::optional<DeferredFileMetadata> metadata = std::nullopt) {
        return run(openOutbox().reserveFile([routed] { return routed; }, offerFrame(uniqueId), allowed(),
                                            metadata ? *metadata : metadataOf(uniqueId), absentKeys()));
    }
    // The writer keeps the check passed here, so setting `permitted` to false later also ends
    // writers that were borrowed before.
    std::shared_ptr<transport::DeferredFileWriter> borrow(const DeferredFileReservation& reservation) {
        return run(openOutbox().borrowFile(reservation, allowed(), absentKeys()));
    }
    std::string slotOf(const std::string& uniqueId) { return openOutbox().fileSlot(uniqueId); }
    // The exact text of a record that has no offer, deadline or finishing part. It is compared as
    // a string, so the order of the entries matters. The id is not part of it, since it stands in
    // the record's key.
    std::string baseRecord(const std::string& uniqueId, const char* state) {
        (void)uniqueId;
        return R"({"peer":")" + absentId() + R"(","size":204800,"hash":")" + std::string(64, 'a') + R"(","state":")" +
               state + R"("})";
    }
};

// Reserving the same file twice must give back the stored offer. A second sealing would spend
// another prekey and put a new transfer key in the vault, and parts sealed for the first offer
// would no longer fit.
TEST_F(DeferredFileReservationsTest, AnActiveReservationIsReturnedAgainWithoutSealingAgain) {
    const SignedLot lot = acceptFromAbsent();
    const auto reservation = reserveFile("active");
    ASSERT_TRUE(reservation);
    EXPECT_EQ(reservation->contactPublicId, absentId());
    // 86,400,000 ms is 24 hours, counted from the moment of the reservation.
    EXPECT_EQ(reservation->expiresAt, ProtocolTime(std::chrono::milliseconds(nowMs() + 86'400'000)));
    const OutgoingFileRecord record = *fileRecord("active");
    EXPECT_EQ(record.state, OutgoingFileState::active);
    EXPECT_EQ(record.offer, reservation->offer);
    // The reservation spent one-time prekey 1 and recorded that in the held lot, so a later offer
    // or text cannot take it again.
    EXPECT_EQ(heldLot(absentId())->used, std::vector<std::int64_t>{1});
    ASSERT_TRUE(vault.slots.contains(slotOf("active")));
    EXPECT_EQ(vault.slots.at(slotOf("active")).size(), 32U);
    EXPECT_NE(slotOf("active").find("media:active"), std::string::npos);

    // The absent contact opens the offer with the prekey it names and finds
    // the transfer key the vault keeps.
    const DeferredFileOffer offer = DeferredFileOffer::read(reservation->offer);
    EXPECT_EQ(prekeyOf(offer.packet()), std::make_pair(std::int64_t{1}, DeferredPrekeyLevel::oneTime));
    // Opening takes the contact's half of the prekey from the lot, which is why the test keeps the
    // lot returned by acceptFromAbsent.
    const DeferredFileOffer::Opened opened = offer.open(lot.prekey(1), *device, holder->publicKeys());
    EXPECT_EQ(opened.application, offerFrame("active"));
    EXPECT_TRUE(sameBytes(opened.transferKey.view(), vault.slots.at(slotOf("active"))));

    // After an hour a renewed reservation would show in three places: a deadline one hour later,
    // one more store in the vault, and prekey 2 among the used ones.
    const int stores = vault.stores;
    advance(1h);
    const auto again = reserveFile("active");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->offer, reservation->offer);
    EXPECT_EQ(again->expiresAt, reservation->expiresAt);
    EXPECT_EQ(vault.stores, stores);
    EXPECT_EQ(heldLot(absentId())->used, std::vector<std::int64_t>{1});
    EXPECT_TRUE(run(openOutbox().hasActiveFile("active", absentId())));
    EXPECT_TRUE(run(openOutbox().ownsProtectedFile("active", absentId())));
    EXPECT_FALSE(run(openOutbox().ownsProtectedFile("active", "other")));

    // Another contact, size or digest is another file.
    auto changed = metadataOf("active");
    // One byte more, 204,801, under the same id is enough to be refused. The refusal is an error,
    // not an empty result, so the caller does not take it for the ordinary way.
    changed.fileSize += 1;
    expectError<StateError>([&] { reserveFile("active", false, changed); }, DeferredTextOutbox::kFileChanged);
    const auto resumed = run(openOutbox().resumeFile(metadataOf("active"), absentId()));
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->offer, reservation->offer);
    expectTaskError<StateError>(openOutbox().resumeFile(metadataOf("active"), "someone"),
                                DeferredTextOutbox::kFileChanged);
}

// Each row takes away one condition for a deferred file and leaves the others in place. The
// outcome is a stored "ordinary" record, which later calls obey.
TEST_F(DeferredFileReservationsTest, AFileWithoutADeferredRouteGoesTheOrdinaryWayForGood) {
    struct Case {
        const char* name;
        bool lot;
        std::chrono::hours age;
        bool withdrawn;
        bool vault;
        bool routed;
    };
    // The age of exactly 7 days shows that the limit itself is already too old.
    const Case cases[] = {
        {"no lot", false, 0h, false, true, false},
        {"a lot accepted 7 days ago", true, std::chrono::hours(24 * 7), false, true, false},
        {"a withdrawn lot", true, 0h, true, true, false},
        {"no vault", true, 0h, false, false, false},
        {"a live route", true, 0h, false, true, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The old outbox is closed before its records are cleared, and a new one is opened
        // afterwards, so nothing from the row before can decide this one.
        if (outbox) run(outbox->close());
        outbox.reset();
        runTask(store.clear(std::string(DeferredTextOutbox::kNamespacePrefix) + holder->id()));
        openOutbox(row.vault);
        if (row.lot) acceptFromAbsent();
        if (row.withdrawn) run(openOutbox().withdraw(absentId()));
        // The clock moves after the lot was accepted, so the age applies to the lot and not to the
        // file.
        advance(row.age);
        const int stores = vault.stores;
        EXPECT_FALSE(reserveFile("ordinary", row.routed));
        EXPECT_EQ(*outboxRecord("media:ordinary"), baseRecord("ordinary", "ordinary"));
        // No key may be left in the vault for a file that will not be sealed with it.
        EXPECT_EQ(vault.stores, stores);
        EXPECT_FALSE(run(openOutbox().ownsProtectedFile("ordinary", absentId())));
        EXPECT_FALSE(run(openOutbox().fileExpired("ordinary")));
        // This picks the rows "no vault" and "a live route", where the contact's lot is still
        // good. In the second of them the repeated call reports no route, so lot and vault would
        // both allow a deferred file, and only the stored record keeps it ordinary.
        if (row.lot && !row.withdrawn && row.age == 0h) {
            // Final: a later reserve does not look at the lot again.
            EXPECT_FALSE(reserveFile("ordinary"));
            EXPECT_TRUE(heldLot(absentId())->used.empty());
            EXPECT_FALSE(run(openOutbox().resumeFile(metadataOf("ordinary"), absentId())));
        }
    }
}

// With the one-time prekeys 1 to 8 spent, the offer falls back to prekey 9, the refuge. Its use is
// not noted in the lot, so it can serve again for the next file.
TEST_F(DeferredFileReservationsTest, AfterEightUsedPrekeysTheOfferIsSealedToTheRefugeWithoutRewritingTheLot) {
    const SignedLot lot = acceptFromAbsent();
    for (int index = 1; index <= 8; ++index) ASSERT_TRUE(reserve("text-" + std::to_string(index)));
    // The raw text of the lot record is kept, since a 9 added to its used prekeys would show up as
    // a difference.
    const std::string held = *outboxRecord(std::string(DeferredTextOutbox::kLotPrefix) + absentId());
    const auto reservation = reserveFile("refuge");
    ASSERT_TRUE(reservation);
    const DeferredFileOffer offer = DeferredFileOffer::read(reservation->offer);
    EXPECT_EQ(prekeyOf(offer.packet()), std::make_pair(std::int64_t{9}, DeferredPrekeyLevel::refuge));
    EXPECT_EQ(offer.open(lot.prekey(9), *device, holder->publicKeys()).application, offerFrame("refuge"));
    EXPECT_EQ(*outboxRecord(std::string(DeferredTextOutbox::kLotPrefix) + absentId()), held);
}

// A reservation counts as expired when its time has run out, and also when the clock shows more
// time left than a reservation can have.
TEST_F(DeferredFileReservationsTest, AReservationExpiresAtItsDeadlineAndWhenTheClockWentBack) {
    acceptFromAbsent();
    struct Case {
        const char* name;
        std::chrono::milliseconds forward;
        std::chrono::microseconds skew;
    };
    // In the first row 24 h have passed, so the deadline itself is already too late. In the second
    // the clock falls back by 1 h, which puts the deadline 25 h ahead, more than the 24 h ever
    // granted.
    const Case cases[] = {
        {"at the deadline", 24h, 0us},
        {"more than 24 h before it", 0ms, -1h},
    };
    int index = 0;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The skew of the row before must be gone before the new file is reserved, or its deadline
        // would be counted from the shifted clock.
        skew = 0us;
        const std::string uniqueId = "expiring-" + std::to_string(++index);
        const auto reservation = reserveFile(uniqueId);
        ASSERT_TRUE(reservation);
        advance(row.forward);
        skew = row.skew;
        EXPECT_TRUE(run(openOutbox().fileExpired(uniqueId)));
        EXPECT_FALSE(run(openOutbox().hasActiveFile(uniqueId, absentId())));
        // Resuming, reserving and borrowing throw here. An empty result from reserveFile would
        // send the file the ordinary way although an offer for it may already be out.
        expectTaskError<DeferredFileExpired>(openOutbox().resumeFile(metadataOf(uniqueId), absentId()),
                                             "DeferredFileExpired");
        expectError<DeferredFileExpired>([&] { reserveFile(uniqueId); }, "DeferredFileExpired");
        expectTaskError<DeferredFileExpired>(openOutbox().borrowFile(*reservation, allowed(), absentKeys()),
                                             "DeferredFileExpired");
    }
}

// Sealing the same part again gives other bytes, and the receiving side acknowledges a repeated
// finish only if it is the same packet. So the sealed part is stored with the record, and retries
// send the stored bytes.
TEST_F(DeferredFileReservationsTest, TheFinishingPartIsSealedOnceAndSentIdenticallyOnEveryRetry) {
    acceptFromAbsent();
    const auto reservation = reserveFile("finished");
    ASSERT_TRUE(reservation);
    const auto writer = borrow(*reservation);
    int sealed = 0;
    // The captures live in the lambda object and not in the coroutine's frame, so the sealer is a
    // named value that outlasts both calls.
    const transport::DeferredTextOutbox::FinishSealer sealer = [&]() -> QCoro::Task<Bytes> {
        ++sealed;
        auto sealing = writer->seal(partFrame(10), 0, DeferredMediaPart::finish);
        Bytes part = co_await sealing;
        co_return part;
    };
    const Bytes first = run(openOutbox().reserveFileFinish(*reservation, sealer, allowed()));
    const Bytes second = run(openOutbox().reserveFileFinish(*reservation, sealer, allowed()));
    // The second call did not run the sealer; it got the part from the record.
    EXPECT_EQ(sealed, 1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(fileRecord("finished")->finish, first);
    run(writer->close());
}

// Retirement ends writers that are still held by a borrower, removes the key and leaves a bare
// record behind.
TEST_F(DeferredFileReservationsTest, RetiringAFileClosesItsWritersBeforeItsKeyGoes) {
    acceptFromAbsent();
    const auto reservation = reserveFile("retired");
    ASSERT_TRUE(reservation);
    const auto writer = borrow(*reservation);
    EXPECT_TRUE(writer->current());
    EXPECT_EQ(openOutbox().openWriters("retired"), 1U);
    // A part sealed before the retirement shows that the writer worked, so the later refusal comes
    // from the retirement.
    run(writer->seal(partFrame(100), 0, DeferredMediaPart::block));

    run(openOutbox().retireFile("retired"));
    EXPECT_FALSE(writer->current());
    expectTaskError<FeatureAdmissionCancelled>(writer->seal(partFrame(100), 6144, DeferredMediaPart::block),
                                               "FeatureAdmissionCancelled");
    // The offer is gone but the record stays. It is what makes a later reserveFile throw
    // DeferredFileExpired instead of starting the same file over.
    EXPECT_EQ(*outboxRecord("media:retired"), baseRecord("retired", "retired"));
    EXPECT_FALSE(vault.slots.contains(slotOf("retired")));
    EXPECT_EQ(openOutbox().openWriters("retired"), 0U);
    EXPECT_TRUE(run(openOutbox().fileExpired("retired")));
    expectError<DeferredFileExpired>([&] { reserveFile("retired"); }, "DeferredFileExpired");

    // Retiring a retired or ordinary file, or an unknown one, writes nothing.
    const int removals = static_cast<int>(vault.removed.size());
    run(openOutbox().retireFile("retired"));
    run(openOutbox().retireFile("unknown"));
    EXPECT_EQ(static_cast<int>(vault.removed.size()), removals);
    EXPECT_FALSE(outboxRecord("media:unknown"));
}

// Closing a writer twice must lower the count once, from 2 to 1. If it fell to 0, the second
// writer would lose its file while still in use.
TEST_F(DeferredFileReservationsTest, AWriterClosesOnceAndTheLastOneDropsItsFile) {
    acceptFromAbsent();
    const auto reservation = reserveFile("writers");
    ASSERT_TRUE(reservation);
    const auto first = borrow(*reservation);
    const auto second = borrow(*reservation);
    EXPECT_EQ(openOutbox().openWriters("writers"), 2U);
    run(first->close());
    run(first->close());
    EXPECT_FALSE(first->current());
    EXPECT_TRUE(second->current());
    EXPECT_EQ(openOutbox().openWriters("writers"), 1U);
    run(second->close());
    EXPECT_EQ(openOutbox().openWriters("writers"), 0U);
    // The key stays in the vault for the next writer.
    EXPECT_TRUE(vault.slots.contains(slotOf("writers")));
    // A writer's check ends with the borrower's.
    const auto third = borrow(*reservation);
    // The writer was not closed, yet it is no longer current, because it asks the borrower's check
    // again at each call.
    permitted = false;
    EXPECT_FALSE(third->current());
    permitted = true;
    run(third->close());
}

TEST_F(DeferredFileReservationsTest, TheAbsentContactOpensEveryPartAndNoAlteredPartOpens) {
    acceptFromAbsent();
    const auto reservation = reserveFile("parts");
    ASSERT_TRUE(reservation);
    // The same key the contact would find in the offer, taken from the vault to save opening the
    // offer here.
    const SecretBytes key(vault.slots.at(slotOf("parts")));
    const auto writer = borrow(*reservation);
    struct Case {
        const char* name;
        std::size_t size;
        std::int64_t index;
        DeferredMediaPart part;
        bool direct;
    };
    // The direct row seals 30,000 characters, which the same writer refuses further down without
    // the direct flag. The index is carried as given and is not derived from the size.
    const Case cases[] = {
        {"a block", 6000, 0, DeferredMediaPart::block, false},
        {"a direct part", 30000, 6144, DeferredMediaPart::block, true},
        {"the finishing part", 20, 0, DeferredMediaPart::finish, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const Bytes frame = partFrame(row.size);
        const Bytes sealed = run(writer->seal(frame, row.index, row.part, row.direct));
        const DeferredMediaPacket packet = DeferredMediaPacket::read(sealed, row.direct);
        // The transfer id is the SHA-256 digest of the sealed offer, which ties each part to the
        // one offer it belongs to.
        EXPECT_EQ(packet.transferId(), crypto::sha256(reservation->offer));
        EXPECT_EQ(packet.index(), row.index);
        EXPECT_EQ(packet.part(), row.part);
        EXPECT_EQ(packet.open(absentKeys(), holder->publicKeys(), key), frame);
    }
    // A part too large for its link is refused.
    EXPECT_THROW(run(writer->seal(partFrame(30000), 0, DeferredMediaPart::block)), FormatError);

    // A small part keeps the loop short, since each of its bits is flipped and opened once.
    const Bytes small = run(writer->seal(partFrame(8), 0, DeferredMediaPart::finish));
    for (std::size_t bit = 0; bit < small.size() * 8; ++bit) {
        Bytes flipped = small;
        // Bit 13, for example, lies in byte 1 and is flipped with the mask 1 << 5. Each round
        // starts from a fresh copy, so one bit differs at a time.
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
        bool opened = false;
        // An altered part may fail while it is read or while it is opened, and both count as
        // refused. What must not happen is that the original frame comes out.
        try {
            opened = DeferredMediaPacket::read(flipped).open(absentKeys(), holder->publicKeys(), key) == partFrame(8);
        } catch (const std::exception&) {
        }
        EXPECT_FALSE(opened) << "bit " << bit;
    }
    run(writer->close());
}

// The key and the caller's permission are taken away in turn, and each has its own error.
TEST_F(DeferredFileReservationsTest, BorrowingNeedsTheKeyAndACurrentCaller) {
    acceptFromAbsent();
    const auto reservation = reserveFile("borrowed");
    ASSERT_TRUE(reservation);
    // The record is still active, so the missing key is reported as a StateError and not as an
    // expired file.
    vault.slots.erase(slotOf("borrowed"));
    expectTaskError<StateError>(openOutbox().borrowFile(*reservation, allowed(), absentKeys()),
                                DeferredTextOutbox::kKeyUnavailable);
    // A second file with its key in place, so that the lost key of the first cannot be what stops
    // this borrow.
    const auto other = reserveFile("cancelled");
    ASSERT_TRUE(other);
    permitted = false;
    expectTaskError<FeatureAdmissionCancelled>(openOutbox().borrowFile(*other, allowed(), absentKeys()),
                                               "FeatureAdmissionCancelled");
    // A refused borrow must leave no writer counted, or the file would seem to be in use with
    // nobody to close it.
    EXPECT_EQ(openOutbox().openWriters("cancelled"), 0U);
}

// One sweep meets four files in different states. Leftovers disappear with their records, while
// expired and half-retired files keep a record marked "retired".
TEST_F(DeferredFileReservationsTest, TheSweepRemovesLeftoversRetiresExpiredFilesAndFinishesRetirements) {
    acceptFromAbsent();
    // A restart between staging and activation left a staged record and
    // its key.
    run(store.put(openOutbox().nameSpace(), "media:leftover", baseRecord("leftover", "staged")));
    vault.slots[slotOf("leftover")] = Bytes(32, 7);
    // An interrupted retirement.
    ASSERT_TRUE(reserveFile("interrupted"));
    // Only the record is put back to "retiring"; the key from the reservation is still in the
    // vault, as after a stop halfway through.
    run(store.put(openOutbox().nameSpace(), "media:interrupted", baseRecord("interrupted", "retiring")));
    ASSERT_TRUE(reserveFile("expiring"));
    // At the sweep "expiring" is 24 h old and due, while "young" is 12 h old and must keep its
    // record and key.
    advance(12h);
    ASSERT_TRUE(reserveFile("young"));
    advance(12h);

    run(openOutbox().discardExpired());
    EXPECT_FALSE(outboxRecord("media:leftover"));
    EXPECT_FALSE(vault.slots.contains(slotOf("leftover")));
    EXPECT_EQ(fileRecord("interrupted")->state, OutgoingFileState::retired);
    EXPECT_FALSE(vault.slots.contains(slotOf("interrupted")));
    EXPECT_EQ(fileRecord("expiring")->state, OutgoingFileState::retired);
    EXPECT_EQ(fileRecord("young")->state, OutgoingFileState::active);
    EXPECT_TRUE(vault.slots.contains(slotOf("young")));
}

// A staged record does not block its file, unlike a retired one. Its old key of 32 sevens must be
// replaced, so that the new offer does not carry a key left over from the broken attempt.
TEST_F(DeferredFileReservationsTest, AStagedRecordIsReservedAnewAfterItsKeyIsRemoved) {
    acceptFromAbsent();
    run(store.put(openOutbox().nameSpace(), "media:restaged", baseRecord("restaged", "staged")));
    vault.slots[slotOf("restaged")] = Bytes(32, 7);
    const auto reservation = reserveFile("restaged");
    ASSERT_TRUE(reservation);
    EXPECT_EQ(fileRecord("restaged")->state, OutgoingFileState::active);
    EXPECT_NE(vault.slots.at(slotOf("restaged")), Bytes(32, 7));
    EXPECT_FALSE(run(openOutbox().fileExpired("restaged")));
}

// The test sets up no message for this file, so recovery finds an active record that nothing will
// send and retires it long before its deadline.
TEST_F(DeferredFileReservationsTest, RecoveryRetiresFilesWhoseMessageIsGone) {
    acceptFromAbsent();
    ASSERT_TRUE(reserveFile("gone"));
    run(openOutbox().recoverFiles());
    EXPECT_EQ(fileRecord("gone")->state, OutgoingFileState::retired);
}

TEST_F(DeferredFileReservationsTest, WithdrawingAContactRetiresItsFilesAndErasureRetiresAll) {
    acceptFromAbsent();
    ASSERT_TRUE(reserveFile("withdrawn"));
    run(openOutbox().withdraw(absentId()));
    EXPECT_EQ(fileRecord("withdrawn")->state, OutgoingFileState::retired);
    // The withdrawal took the first lot away, so a second one has to be accepted before another
    // file can be reserved.
    accept(lotFromAbsent(2), absentKeys());
    ASSERT_TRUE(reserveFile("erased"));
    EXPECT_TRUE(run(openOutbox().hasFileLot(absentId())));
    run(openOutbox().retireAllFiles());
    EXPECT_EQ(fileRecord("erased")->state, OutgoingFileState::retired);
    // The vault must be empty as a whole, which also covers the key of the file retired by the
    // withdrawal.
    EXPECT_TRUE(vault.slots.empty());
}

// The test still holds its writer when the outbox closes. The object stays usable as a pointer,
// but it is no longer current and refuses to seal.
TEST_F(DeferredFileReservationsTest, ClosingTheOutboxClosesEveryWriter) {
    acceptFromAbsent();
    const auto reservation = reserveFile("closing");
    ASSERT_TRUE(reservation);
    const auto writer = borrow(*reservation);
    run(openOutbox().close());
    EXPECT_FALSE(writer->current());
    EXPECT_EQ(openOutbox().openWriters("closing"), 0U);
    expectTaskError<FeatureAdmissionCancelled>(writer->seal(partFrame(5), 0, DeferredMediaPart::finish),
                                               "FeatureAdmissionCancelled");
}

}  // namespace
}  // namespace ulvox::test
