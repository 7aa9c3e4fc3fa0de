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

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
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

SignedLot signLot(const MeshIdentity& issuer, std::int64_t number, const ValueMap& holderKeys);

class DeferredOutboxTest : public DeferredStoreTest {
protected:
    DeferredOutboxTest();
    ~DeferredOutboxTest() override;

    void TearDown() override;

    ProtocolTime outboxNow() const;

    DeferredTextOutbox& openOutbox(bool withVault = true);

    // The absent contact (the receiving fixture's device) and its id.
    ValueMap absentKeys() const;
    std::string absentId() const;

    SignedLot lotFromAbsent(std::int64_t number);
    void accept(const SignedLot& lot, const ValueMap& issuerKeys);
    SignedLot acceptFromAbsent(std::int64_t number = 1);

    std::shared_ptr<transport::DeferredTextReservation> reserve(const std::string& uniqueId, bool skip = false,
                                                                const ValueMap* keys = nullptr);

    std::optional<std::string> outboxRecord(const std::string& id);
    std::optional<PublicLot> heldLot(const std::string& contactPublicId);
    std::optional<TextReservationRecord> textRecord(const std::string& uniqueId);
    std::optional<OutgoingFileRecord> fileRecord(const std::string& uniqueId);

    // The prekey a sealed text or offer names.
    static std::pair<std::int64_t, DeferredPrekeyLevel> prekeyOf(const DeferredPrekeyPacket& packet);

    std::shared_ptr<const MeshIdentity> holder = std::make_shared<const MeshIdentity>(sender.copy());
    std::shared_ptr<DeferredTextOutbox> outbox;
    std::chrono::microseconds skew{0};
};

}  // namespace ulvox::test
