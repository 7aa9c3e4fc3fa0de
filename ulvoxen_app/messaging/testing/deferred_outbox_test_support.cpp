/*
 * Plays the sending side of deferred delivery: an absent contact signs lots, this holder's outbox
 * accepts them, and texts are reserved against them. The outbox is built on first use over the
 * base fixture's database and vault, and the helpers that accept, reserve or read records all go
 * through openOutbox. The record readers decode the stored text from the history itself, and give
 * nothing when no record exists.
 */
#include "ulvoxen_app/messaging/testing/deferred_outbox_test_support.h"

#include <utility>

namespace ulvox::test {

SignedLot signLot(const MeshIdentity& issuer, std::int64_t number, const ValueMap& holderKeys) {
    SignedLot lot;
    lot.number = number;
    std::vector<DeferredPublicPrekey> publics;
    // Ids run from 1 while the key pairs are indexed from 0, so id 9 is prekeys[8]. Its public key
    // is then taken off the list as the refuge, which leaves ids 1 to 8 as the ordinary prekeys;
    // all nine private keys stay in the lot.
    for (std::int64_t id = 1; id <= 9; ++id) {
        lot.prekeys.push_back(crypto::X25519KeyPair::generate());
        publics.emplace_back(id, lot.prekeys.back().publicKey);
    }
    const DeferredPublicPrekey refuge = publics.back();
    publics.pop_back();
    lot.wire = DeferredPrekeyBundle::sign(issuer, number, publics, holderKeys, refuge).frame();
    return lot;
}

DeferredOutboxTest::DeferredOutboxTest() = default;
DeferredOutboxTest::~DeferredOutboxTest() = default;

void DeferredOutboxTest::TearDown() {
    // The outbox closes first because the base TearDown closes the database under its feature
    // store.
    if (outbox) run(outbox->close());
    outbox.reset();
    DeferredStoreTest::TearDown();
}

// Evaluated at each reading of the outbox's clock, so a test may change `skew` while the outbox is
// open: minus 5 seconds puts it 5 seconds behind now(), which the inbox still uses.
ProtocolTime DeferredOutboxTest::outboxNow() const { return now() + skew; }

// `withVault` counts only when the outbox is created. A test without a vault must pass false here
// before it uses a helper that opens the outbox with the default.
DeferredTextOutbox& DeferredOutboxTest::openOutbox(bool withVault) {
    if (!outbox) {
        outbox = std::make_shared<DeferredTextOutbox>([this] { return outboxNow(); }, holder, FeatureStore(database),
                                                      withVault ? &vault : nullptr);
    }
    return *outbox;
}

ValueMap DeferredOutboxTest::absentKeys() const { return device->publicKeys(); }
std::string DeferredOutboxTest::absentId() const { return MeshIdentity::publicId(absentKeys()); }

SignedLot DeferredOutboxTest::lotFromAbsent(std::int64_t number) {
    return signLot(*device, number, holder->publicKeys());
}

void DeferredOutboxTest::accept(const SignedLot& lot, const ValueMap& issuerKeys) {
    run(openOutbox().acceptLot(lot.wire, allowed(), issuerKeys));
}

SignedLot DeferredOutboxTest::acceptFromAbsent(std::int64_t number) {
    SignedLot lot = lotFromAbsent(number);
    accept(lot, absentKeys());
    return lot;
}

std::shared_ptr<transport::DeferredTextReservation> DeferredOutboxTest::reserve(const std::string& uniqueId, bool skip,
                                                                                const ValueMap* keys) {
    return run(openOutbox().reserve([skip] { return skip; }, allowed(), keys ? *keys : absentKeys(), uniqueId,
                                    textFrame(uniqueId)));
}

std::optional<std::string> DeferredOutboxTest::outboxRecord(const std::string& id) {
    return record(openOutbox().nameSpace(), id);
}

std::optional<PublicLot> DeferredOutboxTest::heldLot(const std::string& contactPublicId) {
    const auto text = outboxRecord(DeferredTextOutbox::kLotPrefix + contactPublicId);
    return text ? std::optional<PublicLot>(PublicLot::decode(*text)) : std::nullopt;
}

std::optional<TextReservationRecord> DeferredOutboxTest::textRecord(const std::string& uniqueId) {
    const auto text = outboxRecord(DeferredTextOutbox::kTextPrefix + uniqueId);
    return text ? std::optional<TextReservationRecord>(TextReservationRecord::decode(*text)) : std::nullopt;
}

std::optional<OutgoingFileRecord> DeferredOutboxTest::fileRecord(const std::string& uniqueId) {
    const auto text = outboxRecord(DeferredTextOutbox::kMediaPrefix + uniqueId);
    return text ? std::optional<OutgoingFileRecord>(OutgoingFileRecord::decode(*text)) : std::nullopt;
}

std::pair<std::int64_t, DeferredPrekeyLevel> DeferredOutboxTest::prekeyOf(const DeferredPrekeyPacket& packet) {
    return {packet.prekeyId(), packet.level()};
}

}  // namespace ulvox::test
