// The lots of prekeys this device issues to its contacts, on virtual time:
// how many may exist, their numbers, replenishing, validity and expiry at
// their edges, grace ends on confirmation, and maintenance that withdraws
// refused and expired lots with every secret and proof.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Looks beneath the inbox at its records and vault slots, so the tests can check what an operation
// left behind and not just what it returned.
class DeferredPrekeyLotsTest : public DeferredStoreTest {
protected:
    std::string senderId() const { return MeshIdentity::publicId(sender.publicKeys()); }

    // Writes lot records directly, as an earlier run would have left them.
    void plant(const std::vector<IssuedLot>& lots) {
        // Each record is keyed by the lot's id, the key the inbox uses itself. Planting bypasses
        // issuing: the lot gets no secrets in the vault and no entry in the sequences.
        FeatureUpserts upserts;
        for (const IssuedLot& lot : lots) upserts.emplace_back(lot.id(), lot.encode());
        run(store.commit(openInbox().lotsNamespace(), std::move(upserts), {}));
    }
    // Created at the current virtual time with no grace end, so it counts as valid from this
    // moment until its lifetime is over.
    IssuedLot lotOf(const std::string& peer, std::int64_t number, bool published = true) const {
        return IssuedLot{peer, number, nowMs(), std::nullopt, published};
    }
    // Builds the key as peer, colon, number. A missing record gives an empty optional, while a
    // malformed one throws from decode.
    std::optional<IssuedLot> stored(const std::string& peer, std::int64_t number) {
        const auto text = record(openInbox().lotsNamespace(), peer + ":" + std::to_string(number));
        return text ? std::optional<IssuedLot>(IssuedLot::decode(*text)) : std::nullopt;
    }
    std::size_t secretsOf(const IssuedLot& lot) const {
        // The closing colon keeps lot numbers apart: without it the prefix for lot 1 of a peer
        // would also match the slots of lot 12.
        const std::string prefix = device->id() + ":" + lot.id() + ":";
        return static_cast<std::size_t>(std::count_if(
            vault.slots.begin(), vault.slots.end(), [&](const auto& slot) { return slot.first.starts_with(prefix); }));
    }
    // Writes the proof that a prekey was used, without touching the vault. A retired proof planted
    // this way can therefore sit beside a secret that still exists, which the maintenance test
    // relies on.
    void plantProof(const IssuedLot& lot, std::int64_t prekeyId, bool retired) {
        const ConsumptionProof proof{"text-" + std::to_string(prekeyId), std::string(64, 'a'), false, retired};
        run(store.put(openInbox().proofsNamespace(), DeferredPrekeyInbox::proofId(lot, prekeyId), proof.encode()));
    }
};

TEST_F(DeferredPrekeyLotsTest, IssuesOnlyBelowTheCountsInAllAndPerContact) {
    struct Case {
        std::size_t others;
        std::size_t ofContact;
        bool issued;
    };
    // The counts are taken before the new lot: 197 + 2 = 199 leaves room for the 200th, 198 + 2 =
    // 200 does not. Three lots of one contact refuse a fourth, however few there are in all, and
    // 10 + 2 passes both limits.
    for (const Case& row : {Case{197, 2, true}, Case{198, 2, false}, Case{0, 3, false}, Case{10, 2, true}}) {
        SCOPED_TRACE(std::to_string(row.others) + " + " + std::to_string(row.ofContact));
        run(store.clear(openInbox().lotsNamespace()));
        // The sequences are cleared as well, because the lot issued in the first row leaves one
        // behind, and the next row expects none after its refusal.
        run(store.clear(openInbox().sequencesNamespace()));
        std::vector<IssuedLot> lots;
        for (std::size_t index = 0; index < row.others; ++index) {
            lots.push_back(lotOf("other-" + std::to_string(index), 1));
        }
        for (std::size_t index = 0; index < row.ofContact; ++index) {
            lots.push_back(lotOf(senderId(), static_cast<std::int64_t>(index + 1)));
        }
        plant(lots);
        // Reaching a limit is an ordinary answer, an empty optional, and not an exception.
        const auto lot = run(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt));
        EXPECT_EQ(lot.has_value(), row.issued);
        EXPECT_EQ(records(openInbox().lotsNamespace()).size(), lots.size() + (row.issued ? 1 : 0));
        EXPECT_EQ(record(openInbox().sequencesNamespace(), senderId()).has_value(), row.issued)
            << "a refused issue writes nothing";
    }
}

TEST_F(DeferredPrekeyLotsTest, AnIssuedLotIsSignedPublishedAndItsSecretsStored) {
    const auto lot = issueToSender();
    EXPECT_EQ(lot.number, nowMs()) << "a contact's first lot is numbered by the clock";
    const DeferredPrekeyBundle bundle = DeferredPrekeyBundle::verify(lot.wire, device->publicKeys(), sender);
    EXPECT_EQ(bundle.number(), lot.number);
    const auto issued = stored(senderId(), lot.number);
    ASSERT_TRUE(issued);
    EXPECT_TRUE(issued->published);
    EXPECT_FALSE(issued->graceEnd);
    // Eight prekeys numbered from 1, and a ninth slot whose public half the bundle carries as its
    // refuge key.
    EXPECT_EQ(secretsOf(*issued), 9u);
    // The vault holds the private half of each public prekey.
    const auto pair = crypto::X25519KeyPair::fromPrivateKey(vault.slots.at(openInbox().slot(*issued, 9)));
    EXPECT_EQ(pair.publicKey, bundle.refuge().publicKey());
}

TEST_F(DeferredPrekeyLotsTest, NumbersFollowTheClockOrTheSequenceWhenTheClockIsBehind) {
    const auto first = issueToSender();
    // The clock went back: the sequence holds a number ahead of it.
    run(store.put(openInbox().sequencesNamespace(), senderId(), std::to_string(nowMs() + 5000)));
    // The number is the larger of the clock and the stored sequence plus one. With the clock at t
    // and the sequence at t + 5000, the lot gets t + 5001.
    const auto second = issueToSender();
    EXPECT_EQ(second.number, nowMs() + 5001);
    // Ten seconds put the clock at t + 10000, past the sequence's next number t + 5002, so the
    // clock decides again.
    advance(10s);
    const auto third = issueToSender();
    EXPECT_EQ(third.number, nowMs()) << "the clock is ahead again";
    EXPECT_LT(first.number, second.number);
}

TEST_F(DeferredPrekeyLotsTest, ASequenceAtItsEndRefusesAndWritesNothing) {
    run(store.put(openInbox().sequencesNamespace(), senderId(), std::to_string(DeferredPrekeyBundle::kMaxNumber)));
    // No number is left after the maximum, so issuing throws. The check has to come before the
    // first write, as the empty records and vault below show.
    expectTaskError<StateError>(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt),
                                "Deferred lot sequence exhausted");
    EXPECT_TRUE(records(openInbox().lotsNamespace()).empty());
    EXPECT_TRUE(vault.slots.empty());
}

TEST_F(DeferredPrekeyLotsTest, ReplenishingIssuesOnlyWhenNoNewerLotExists) {
    const auto newest = issueToSender();
    struct Case {
        std::optional<std::int64_t> replenishing;
        bool issued;
    };
    // The order of the rows matters. The refused one changes nothing, whereas the second issues a
    // lot, after which newest.number would no longer be the newest.
    for (const Case& row : {Case{newest.number - 1, false}, Case{newest.number, true}}) {
        SCOPED_TRACE(row.issued);
        const auto lot = run(openInbox().issue(allowed(), sender.publicKeys(), row.replenishing));
        EXPECT_EQ(lot.has_value(), row.issued);
    }
}

// A lot is valid from its creation up to, but not including, its end, and expired from that end
// on. A grace end replaces the 30 days: with 1,000,010 it is valid at 1,000,009 and expired at
// 1,000,010. Before creation it is neither.
TEST_F(DeferredPrekeyLotsTest, ValidityAndExpiryAtTheirEdges) {
    const std::int64_t created = 1'000'000;
    struct Case {
        const char* name;
        std::optional<std::int64_t> graceEnd;
        std::int64_t at;
        bool valid;
        bool expired;
    };
    const Case cases[] = {
        {"created in the future", std::nullopt, created - 1, false, false},
        {"at creation", std::nullopt, created, true, false},
        {"a millisecond before 30 days", std::nullopt, created + IssuedLot::kLifetimeMs - 1, true, false},
        {"exactly 30 days", std::nullopt, created + IssuedLot::kLifetimeMs, false, true},
        {"before the grace end", created + 10, created + 9, true, false},
        {"at the grace end", created + 10, created + 10, false, true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const IssuedLot lot{"peer", 1, created, row.graceEnd, true};
        EXPECT_EQ(lot.validAt(row.at), row.valid);
        EXPECT_EQ(lot.expiredAt(row.at), row.expired);
    }
}

TEST_F(DeferredPrekeyLotsTest, MaintenanceWithdrawsExpiredLotsAndLeavesFutureOnes) {
    const auto old = issueToSender();
    IssuedLot future = lotOf("other", 7);
    // Two lifetimes ahead, so after the clock moves on by one lifetime the lot still lies a full
    // lifetime in the future. It was planted without secrets, which is why the vault can be
    // expected empty below.
    future.created = nowMs() + 2 * IssuedLot::kLifetimeMs;
    plant({future});
    advance(std::chrono::milliseconds(IssuedLot::kLifetimeMs));
    run(openInbox().maintain({}));
    EXPECT_FALSE(stored(senderId(), old.number)) << "expired exactly at 30 days";
    EXPECT_TRUE(vault.slots.empty());
    EXPECT_TRUE(stored("other", 7)) << "a lot from the future is neither valid nor expired";
}

TEST_F(DeferredPrekeyLotsTest, ConfirmGivesOnlyEarlierLotsOfTheContactAGraceEndOnce) {
    const auto first = issueToSender();
    advance(1s);
    const auto second = issueToSender();
    advance(1s);
    const auto third = issueToSender();
    // Number 1 is lower than the confirmed number, so a comparison that ignored the contact would
    // give this lot a grace end too.
    plant({lotOf("other", 1)});
    run(openInbox().confirm(allowed(), second.number, senderId()));
    const std::int64_t graceEnd = nowMs() + IssuedLot::kGraceMs;
    EXPECT_EQ(stored(senderId(), first.number)->graceEnd, graceEnd);
    EXPECT_FALSE(stored(senderId(), second.number)->graceEnd);
    EXPECT_FALSE(stored(senderId(), third.number)->graceEnd) << "a later lot is untouched";
    EXPECT_FALSE(stored("other", 1)->graceEnd) << "another contact is untouched";

    const auto before = records(openInbox().lotsNamespace());
    // If the second confirmation computed the grace end anew, it would move by an hour and the
    // records would differ.
    advance(1h);
    run(openInbox().confirm(allowed(), second.number, senderId()));
    EXPECT_EQ(records(openInbox().lotsNamespace()), before) << "a grace end is never moved, nothing is written";

    // The third lot is numbered 1000 above the second, since the clock moved one second, so second
    // + 99 matches no lot.
    expectTaskError<StateError>(openInbox().confirm(allowed(), second.number + 99, senderId()),
                                "Original deferred lot unavailable");
    // Permission is checked even for a confirmation that would have nothing left to write.
    permitted = false;
    expectTaskError<FeatureAdmissionCancelled>(openInbox().confirm(allowed(), second.number, senderId()),
                                               "FeatureAdmissionCancelled");
}

TEST_F(DeferredPrekeyLotsTest, ARefusedContactLosesEveryLotSecretAndProof) {
    const auto refused = issueToSender();
    const MeshIdentity kept = MeshIdentity::create();
    const auto keptLot = run(openInbox().issue(allowed(), kept.publicKeys(), std::nullopt));
    ASSERT_TRUE(keptLot);
    // Both records are read before the withdrawal, because the refused one cannot be looked up
    // afterwards, and its id is needed to count leftover secrets.
    const IssuedLot refusedLot = *stored(senderId(), refused.number);
    const IssuedLot keptRecord = *stored(MeshIdentity::publicId(kept.publicKeys()), keptLot->number);
    for (std::int64_t id = 1; id <= 8; ++id) {
        // Half of the refused contact's proofs are already retired, so the withdrawal has to
        // delete proofs in either state.
        plantProof(refusedLot, id, id % 2 == 0);
        plantProof(keptRecord, id, true);
    }
    run(openInbox().withdraw(senderId()));
    EXPECT_FALSE(stored(senderId(), refused.number));
    EXPECT_EQ(secretsOf(refusedLot), 0u);
    EXPECT_EQ(secretsOf(keptRecord), 9u);
    std::set<std::string> proofs;
    for (const auto& proof : records(openInbox().proofsNamespace())) proofs.insert(proof.id);
    EXPECT_EQ(proofs.size(), 8u) << "only the kept contact's proofs stay";
    for (const auto& id : proofs) EXPECT_TRUE(id.starts_with(keptRecord.id() + ":"));
}

// Prekey 1 has a retired proof but still has its secret, prekey 2 an open proof. Maintenance
// removes only slot 2 and marks that proof retired, so 9 - 1 = 8 secrets remain. Slot 1 staying in
// the vault shows that a retired proof is passed over.
TEST_F(DeferredPrekeyLotsTest, MaintenanceRetiresConsumedPrekeysAndARetiredProofCostsNoVaultCall) {
    const auto issued = issueToSender();
    const IssuedLot lot = *stored(senderId(), issued.number);
    plantProof(lot, 1, true);
    plantProof(lot, 2, false);
    run(openInbox().maintain({}));
    EXPECT_EQ(vault.removed, std::vector<std::string>{openInbox().slot(lot, 2)});
    EXPECT_TRUE(ConsumptionProof::decode(*record(openInbox().proofsNamespace(), lot.id() + ":2")).retired);
    EXPECT_EQ(secretsOf(lot), 8u);
    run(openInbox().maintain({}));
    EXPECT_EQ(vault.removed.size(), 1u) << "retired proofs are left alone";
}

TEST_F(DeferredPrekeyLotsTest, AnInterruptedIssueIsCleanedUpAndItsNumberNeverReused) {
    // The first three secrets are stored and the fourth fails. The unpublished record is already
    // written by then, so maintenance can find those three and remove them.
    vault.failStoreAt = 4;
    EXPECT_THROW(run(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt)), StateError);
    const auto left = records(openInbox().lotsNamespace());
    ASSERT_EQ(left.size(), 1u);
    const IssuedLot halfIssued = IssuedLot::decode(left.front().data);
    EXPECT_FALSE(halfIssued.published);
    EXPECT_EQ(secretsOf(halfIssued), 3u);

    run(openInbox().maintain({}));
    EXPECT_TRUE(records(openInbox().lotsNamespace()).empty());
    EXPECT_TRUE(vault.slots.empty()) << "no secret is left without its record";
    vault.failStoreAt.reset();
    // The clock has not moved, so by itself it would give the same number again. The number is
    // higher because the sequence outlives the removed lot.
    const auto next = issueToSender();
    EXPECT_GT(next.number, halfIssued.number);
}

TEST_F(DeferredPrekeyLotsTest, AClosedInboxIssuesNothing) {
    run(openInbox().close(true));
    expectTaskError<FeatureAdmissionCancelled>(openInbox().issue(allowed(), sender.publicKeys(), std::nullopt),
                                               "FeatureAdmissionCancelled");
    // Maintenance on the closed inbox ends without an exception, unlike issuing.
    run(openInbox().maintain({}));
    EXPECT_TRUE(records(openInbox().lotsNamespace()).empty());
}

TEST(DeferredRecordsTest, ReadersRefuseRecordsOfAnotherShape) {
    const IssuedLot lot{"peer", 5, 100, 200, true};
    // Pins the exact text, with field names and their order, because lots already stored must stay
    // readable.
    EXPECT_EQ(lot.encode(), R"({"peer":"peer","number":5,"created":100,"graceEnd":200,"published":true})");
    EXPECT_EQ(IssuedLot::decode(lot.encode()), lot);
    // Each text breaks one rule: a number below 1, no graceEnd key, a grace end that is a string,
    // a flag that is a number, an array instead of an object, and text cut off. All end in the
    // same error, so callers need to handle just one.
    for (const char* text : {R"({"peer":"p","number":0,"created":1,"graceEnd":null,"published":true})",
                             R"({"peer":"p","number":1,"created":1,"published":true})",
                             R"({"peer":"p","number":1,"created":1,"graceEnd":"x","published":true})",
                             R"({"peer":"p","number":1,"created":1,"graceEnd":null,"published":1})", "[]", "{"}) {
        SCOPED_TRACE(text);
        expectError<FormatError>([&] { IssuedLot::decode(text); }, "Invalid deferred lot record");
    }
    const ConsumptionProof proof{"u", std::string(64, 'b'), true, true};
    EXPECT_EQ(ConsumptionProof::decode(proof.encode()), proof);
    // This record has neither of the two flags that a complete proof carries.
    expectError<FormatError>([] { ConsumptionProof::decode(R"({"uid":"u","digest":"x"})"); },
                             "Invalid deferred proof record");
    expectError<FormatError>(
        [] {
            DeferredIncomingFile::decode("f",
                                         R"({"uid":"u","peer":"p","size":1,"hash":"h","state":"gone","created":1})");
        },
        "Invalid deferred file record");
}

}  // namespace
}  // namespace ulvox::test
