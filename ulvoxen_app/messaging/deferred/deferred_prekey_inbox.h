// DeferredPrekeyInbox: the receiving side of delivery to absent contacts.
// It issues to each contact signed lots of nine X25519 prekeys (one-time
// prekeys 1 to 8 and the refuge prekey 9), keeps their private halves in the
// deferred prekey vault, gives a contact's older lots a 48-hour grace end
// once a newer lot reached that contact, withdraws and destroys lots that
// expired or whose contact is no longer permitted, and opens the texts and
// file offers contacts sealed to those prekeys while no session existed.
//
// A one-time prekey is consumed exactly once: the proof of its use is
// written inside the transaction that stores the admitted message, so the
// two land together or not at all, and another packet sealed to a consumed
// prekey is refused. Issuing, confirming, maintaining and receiving run one
// at a time on the inbox's chain, so a lot is never withdrawn in the middle
// of a reception; a failure reaches only its own caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {

class DeferredFileInbox;
class DeferredPrekeyStorage;
class MeshIdentity;

class DeferredPrekeyInbox final : public transport::DeferredPrekeyInbox {
public:
    static constexpr const char* kLotsPrefix = "deferred_lots_v1:";
    static constexpr const char* kSequencesPrefix = "deferred_sequences_v1:";
    static constexpr const char* kProofsPrefix = "deferred_proofs_v1:";
    // No lot is issued while this many exist, or three for the contact.
    static constexpr std::size_t kMaxLots = 200;
    static constexpr std::size_t kMaxContactLots = 3;
    static constexpr std::int64_t kOneTimeCount = 8;
    static constexpr std::int64_t kRefugeId = 9;
    // A fresh lot is asked for once fewer than 4 one-time prekeys are left.
    static constexpr std::int64_t kReplenishAt = 5;

    static constexpr const char* kSequenceExhausted = "Deferred lot sequence exhausted";
    static constexpr const char* kLotUnavailable = "Original deferred lot unavailable";
    static constexpr const char* kPrekeyUnavailable = "Original deferred prekey unavailable";
    static constexpr const char* kLotExpired = "Original deferred lot expired";
    static constexpr const char* kAlreadyConsumed = "Deferred prekey already consumed";
    static constexpr const char* kNotCommitted = "Deferred admission was not committed";
    static constexpr const char* kInvalidApplication = DeferredApplication::kInvalid;

    // Without a file inbox it makes one over the same store, vault, own id
    // and clock. Touches no storage.
    DeferredPrekeyInbox(ProtocolClockFunction clock, std::shared_ptr<DeferredFileInbox> files,
                        std::shared_ptr<const MeshIdentity> identity, FeatureStore store, DeferredPrekeyStorage& vault);
    ~DeferredPrekeyInbox() override;

    const std::string& lotsNamespace() const { return m_lots; }
    const std::string& sequencesNamespace() const { return m_sequences; }
    const std::string& proofsNamespace() const { return m_proofs; }
    const std::shared_ptr<DeferredFileInbox>& files() const { return m_files; }
    // The vault name of prekey `prekeyId` of the lot, and its proof's id.
    std::string slot(const IssuedLot& lot, std::int64_t prekeyId) const;
    static std::string proofId(const IssuedLot& lot, std::int64_t prekeyId);

    std::shared_ptr<transport::DeferredFileInbox> fileInbox() const override;
    // Withdraws expired lots and those of contacts `permitted` refuses (when
    // given), removes unpublished lots with their secrets and proofs, and
    // retires the consumed prekeys of published lots.
    QCoro::Task<void> maintain(std::function<bool(const std::string& contactPublicId)> permitted) override;
    // Issues, stores and publishes a lot for the contact; none while 200
    // lots exist, 3 for the contact, or a newer lot than `replenishing`.
    // StateError kSequenceExhausted past 2^53 - 1.
    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issue(transport::DeferredCheck current,
                                                                   ValueMap contactKeys,
                                                                   std::optional<std::int64_t> replenishing) override;
    // The contact received lot `number`: its older lots get their grace end.
    QCoro::Task<void> confirm(transport::DeferredCheck current, std::int64_t number,
                              std::string contactPublicId) override;
    QCoro::Task<std::optional<std::int64_t>> receiveText(Bytes packet, TextAcceptor accept,
                                                         transport::DeferredCheck current, Repeater repeat,
                                                         ValueMap senderKeys) override;
    QCoro::Task<std::optional<std::int64_t>> receiveFileOffer(Bytes packet, OfferAcceptor accept,
                                                              transport::DeferredCheck current,
                                                              std::string ownProfileId, OfferRepeater repeat,
                                                              ValueMap senderKeys, std::string senderId) override;
    QCoro::Task<void> withdraw(std::string contactPublicId) override;
    QCoro::Task<void> close(bool closeFiles) override;

private:
    struct TextRoad {
        TextAcceptor accept;
        Repeater repeat;
    };
    struct OfferRoad {
        OfferAcceptor accept;
        OfferRepeater repeat;
        std::string ownProfileId;
        std::string senderId;
    };
    using Road = std::variant<TextRoad, OfferRoad>;
    // What the admission's steps of one opened packet share.
    struct Reception {
        transport::DeferredCheck current;
        IssuedLot lot;
        bool oneTime = true;
        std::string slotName;
        std::string proofKey;
        ConsumptionProof proof;
        std::string proofText;
        bool committed = false;
    };

    std::int64_t nowMs() const;
    bool allowed(const transport::DeferredCheck& current) const;
    void require(const transport::DeferredCheck& current) const;
    QCoro::Task<std::vector<IssuedLot>> inventory();
    QCoro::Task<void> write(std::vector<IssuedLot> lots, transport::DeferredCheck current);

    QCoro::Task<std::optional<transport::DeferredIssuedLot>> issueNow(transport::DeferredCheck current,
                                                                      ValueMap contactKeys,
                                                                      std::optional<std::int64_t> replenishing);
    QCoro::Task<void> maintainNow(std::function<bool(const std::string&)> permitted);
    QCoro::Task<void> markEarlierLots(std::string contactPublicId, std::int64_t number,
                                      transport::DeferredCheck current);
    QCoro::Task<void> retireConsumed(std::string proofKey, std::string slotName, ConsumptionProof proof,
                                     transport::DeferredCheck current);
    QCoro::Task<std::optional<std::int64_t>> receive(Bytes packet, Road road, transport::DeferredCheck current,
                                                     ValueMap senderKeys);
    // Allowed, and the packet's lot still valid (StateError kLotExpired).
    void check(const Reception& reception) const;
    QCoro::Task<void> afterCommit(std::shared_ptr<Reception> reception);

    ProtocolClockFunction m_clock;
    std::shared_ptr<DeferredFileInbox> m_files;
    std::shared_ptr<const MeshIdentity> m_identity;
    FeatureStore m_store;
    DeferredPrekeyStorage& m_vault;
    std::string m_lots;
    std::string m_sequences;
    std::string m_proofs;
    std::shared_ptr<bool> m_closed = std::make_shared<bool>(false);
    OperationChain m_chain;
};

}  // namespace ulvox
