// Shared by the tests of the sending deferred store: the receiving stores'
// fixture, seen from the other side. This device's contact (`sender` of the
// receiving fixture, here the owner of the outbox) holds lots that `device`
// (the absent contact) and a third contact signed for it, with the private
// prekeys kept so a test can open what the outbox sealed. The outbox's
// clock may be set back to show a clock that went back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/testing/deferred_store_test_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/messaging/deferred/deferred_outbox_records.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"

namespace ulvox::test {

// A lot signed for a holder, with its nine private prekeys (index 8: the
// refuge prekey, id 9).
struct SignedLot {
    std::int64_t number = 0;
    Bytes wire;
    std::vector<crypto::X25519KeyPair> prekeys;

    const crypto::X25519KeyPair& prekey(std::int64_t id) const { return prekeys.at(static_cast<std::size_t>(id - 1)); }
};

inline SignedLot signLot(const MeshIdentity& issuer, std::int64_t number, const ValueMap& holderKeys) {
    SignedLot lot;
    lot.number = number;
    std::vector<DeferredPublicPrekey> publics;
    for (std::int64_t id = 1; id <= 9; ++id) {
        lot.prekeys.push_back(crypto::X25519KeyPair::generate());
        publics.emplace_back(id, lot.prekeys.back().publicKey);
    }
    const DeferredPublicPrekey refuge = publics.back();
    publics.pop_back();
    lot.wire = DeferredPrekeyBundle::sign(issuer, number, publics, holderKeys, refuge).frame();
    return lot;
}

class DeferredOutboxTest : public DeferredStoreTest {
protected:
    void TearDown() override {
        if (outbox) run(outbox->close());
        outbox.reset();
        DeferredStoreTest::TearDown();
    }

    ProtocolTime outboxNow() const { return now() + skew; }

    DeferredTextOutbox& openOutbox(bool withVault = true) {
        if (!outbox) {
            outbox = std::make_shared<DeferredTextOutbox>([this] { return outboxNow(); }, holder,
                                                          FeatureStore(database), withVault ? &vault : nullptr);
        }
        return *outbox;
    }

    // The absent contact (the receiving fixture's device) and its id.
    ValueMap absentKeys() const { return device->publicKeys(); }
    std::string absentId() const { return MeshIdentity::publicId(absentKeys()); }

    SignedLot lotFromAbsent(std::int64_t number) { return signLot(*device, number, holder->publicKeys()); }
    void accept(const SignedLot& lot, const ValueMap& issuerKeys) {
        run(openOutbox().acceptLot(lot.wire, allowed(), issuerKeys));
    }
    SignedLot acceptFromAbsent(std::int64_t number = 1) {
        SignedLot lot = lotFromAbsent(number);
        accept(lot, absentKeys());
        return lot;
    }

    std::shared_ptr<transport::DeferredTextReservation> reserve(const std::string& uniqueId, bool skip = false,
                                                                const ValueMap* keys = nullptr) {
        return run(openOutbox().reserve([skip] { return skip; }, allowed(), keys ? *keys : absentKeys(), uniqueId,
                                        textFrame(uniqueId)));
    }

    std::optional<std::string> outboxRecord(const std::string& id) { return record(openOutbox().nameSpace(), id); }
    std::optional<PublicLot> heldLot(const std::string& contactPublicId) {
        const auto text = outboxRecord(DeferredTextOutbox::kLotPrefix + contactPublicId);
        return text ? std::optional<PublicLot>(PublicLot::decode(*text)) : std::nullopt;
    }
    std::optional<TextReservationRecord> textRecord(const std::string& uniqueId) {
        const auto text = outboxRecord(DeferredTextOutbox::kTextPrefix + uniqueId);
        return text ? std::optional<TextReservationRecord>(TextReservationRecord::decode(*text)) : std::nullopt;
    }
    std::optional<OutgoingFileRecord> fileRecord(const std::string& uniqueId) {
        const auto text = outboxRecord(DeferredTextOutbox::kMediaPrefix + uniqueId);
        return text ? std::optional<OutgoingFileRecord>(OutgoingFileRecord::decode(*text)) : std::nullopt;
    }

    // The prekey a sealed text or offer names.
    static std::pair<std::int64_t, DeferredPrekeyLevel> prekeyOf(const DeferredPrekeyPacket& packet) {
        return {packet.prekeyId(), packet.level()};
    }

    std::shared_ptr<const MeshIdentity> holder = std::make_shared<const MeshIdentity>(sender.copy());
    std::shared_ptr<DeferredTextOutbox> outbox;
    std::chrono::microseconds skew{0};
};

}  // namespace ulvox::test
