// DeferredTextOutbox: the sending side of delivery to absent contacts.
// A contact in direct reach hands this device a signed lot of prekeys; while
// the contact is away, a text or a file offer is sealed to one of them so
// that it can travel by any path and still open only for that contact.
//
// Per device it keeps, in the feature store: the latest lot accepted from
// each contact (usable for 7 days), one reservation per deferred text (the
// frame sealed once, valid for 24 hours, then a tombstone kept for good so
// the text can never go again under its id) and one record per outgoing
// deferred file, whose transfer key lies in the prekey vault. A one-time
// prekey serves one reservation; once all eight are used the refuge prekey
// serves any number.
//
// Mutating operations and the reads that must see a consistent record run
// one at a time on the outbox's chain; a failure reaches only its caller.
// Every commit made for a caller is guarded by the caller's check, asked
// before and after the writes, so a write that became unwanted rolls back.
// Writers of a file's parts run outside the chain; retiring a file marks it
// retiring, closes its writers (each waits for its seals in flight) and
// only then destroys its key.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/messaging/deferred/deferred_outbox_records.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {

class DeferredPrekeyBundle;
class DeferredPrekeyStorage;
class MeshIdentity;

class DeferredTextOutbox final : public transport::DeferredTextOutbox {
public:
    static constexpr const char* kNamespacePrefix = "deferred_text_v1:";
    static constexpr const char* kUsedId = "used";
    static constexpr const char* kLotPrefix = "lot:";
    static constexpr const char* kTextPrefix = "text:";
    static constexpr const char* kMediaPrefix = "media:";
    static constexpr const char* kFileSlotPrefix = "outgoing-file:";
    static constexpr std::size_t kMaxUniqueIdLength = 128;
    static constexpr std::int64_t kReservationMs = 86'400'000;

    static constexpr const char* kConflictingLot = "Obsolete or conflicting deferred lot";
    static constexpr const char* kInvalidStoredLot = "Invalid stored lot";
    static constexpr const char* kInvalidTextId = "Invalid text identifier";
    static constexpr const char* kRecipientUnavailable = "Original deferred recipient unavailable";
    static constexpr const char* kFileChanged = "Original protected file changed";
    static constexpr const char* kKeyUnavailable = "Original transfer key unavailable";
    static constexpr const char* kVaultUnavailable = "Original transfer vault unavailable";

    // Without a vault no file is ever deferred. Touches no storage.
    DeferredTextOutbox(ProtocolClockFunction clock, std::shared_ptr<const MeshIdentity> identity, FeatureStore store,
                       DeferredPrekeyStorage* vault);
    ~DeferredTextOutbox() override;

    const std::string& nameSpace() const { return m_namespace; }
    // The vault name of an outgoing file's transfer key.
    std::string fileSlot(const std::string& uniqueId) const;

    QCoro::Task<bool> hasAcceptedLot() override;
    QCoro::Task<void> acceptLot(Bytes lot, transport::DeferredCheck allowed, ValueMap contactKeys) override;
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserve(transport::DeferredCheck skip,
                                                                             transport::DeferredCheck allowed,
                                                                             ValueMap contactKeys, std::string uniqueId,
                                                                             Bytes frame) override;
    QCoro::Task<void> withdraw(std::optional<std::string> contactPublicId) override;
    QCoro::Task<transport::DeferredCheck> captureTextLifetime(std::string textId) override;
    QCoro::Task<bool> expired(std::string textId) override;
    QCoro::Task<bool> fileExpired(std::string fileId) override;
    QCoro::Task<void> discardExpired() override;
    QCoro::Task<void> recoverFiles() override;
    QCoro::Task<void> close() override;

    QCoro::Task<std::optional<transport::DeferredFileReservation>> reserveFile(transport::DeferredCheck ordinaryRoute,
                                                                               Bytes frame,
                                                                               transport::DeferredCheck allowed,
                                                                               DeferredFileMetadata metadata,
                                                                               ValueMap contactKeys) override;
    QCoro::Task<std::optional<transport::DeferredFileReservation>> resumeFile(DeferredFileMetadata metadata,
                                                                              std::string contactPublicId) override;
    QCoro::Task<std::shared_ptr<transport::DeferredFileWriter>> borrowFile(
        transport::DeferredFileReservation reservation, transport::DeferredCheck allowed,
        ValueMap contactKeys) override;
    QCoro::Task<Bytes> reserveFileFinish(transport::DeferredFileReservation reservation, FinishSealer sealer,
                                         transport::DeferredCheck allowed) override;
    QCoro::Task<void> retireFile(std::string uniqueId) override;
    QCoro::Task<void> retireAllFiles() override;
    QCoro::Task<bool> hasActiveFile(std::string uniqueId, std::string contactPublicId) override;
    QCoro::Task<bool> hasFileLot(std::string contactPublicId) override;
    QCoro::Task<bool> ownsProtectedFile(std::string uniqueId, std::string contactPublicId) override;

    // The number of writers lent and not yet closed, of one file.
    std::size_t openWriters(const std::string& uniqueId) const;

private:
    class Writer;
    // What the writers share with the outbox: they may outlive it.
    struct Shared {
        bool closed = false;
        std::map<std::string, std::vector<std::weak_ptr<Writer>>> writers;
    };
    // The bundle of a stored lot, verified again, and the first one-time
    // prekey not used yet (none: the refuge prekey).
    struct Selection;

    std::int64_t nowMs() const;
    bool allowed(const transport::DeferredCheck& check) const;
    void require(const transport::DeferredCheck& check) const;
    AdmissionCheck guard(transport::DeferredCheck check) const;

    QCoro::Task<std::optional<std::string>> read(std::string id);
    QCoro::Task<std::optional<PublicLot>> loadLot(std::string contactPublicId);
    QCoro::Task<std::optional<TextReservationRecord>> loadText(std::string uniqueId);
    QCoro::Task<std::optional<OutgoingFileRecord>> loadFile(std::string uniqueId);
    Selection select(const PublicLot& lot, const ValueMap& contactKeys) const;

    QCoro::Task<void> acceptNow(Bytes lot, transport::DeferredCheck allowed, ValueMap contactKeys);
    QCoro::Task<std::shared_ptr<transport::DeferredTextReservation>> reserveNow(transport::DeferredCheck skip,
                                                                                transport::DeferredCheck allowed,
                                                                                ValueMap contactKeys,
                                                                                std::string uniqueId, Bytes frame);
    QCoro::Task<void> withdrawNow(std::optional<std::string> contactPublicId);
    QCoro::Task<void> discardNow();
    // One commit of the records, when there are any.
    QCoro::Task<void> rewrite(FeatureUpserts upserts);
    QCoro::Task<void> recoverNow();
    QCoro::Task<std::optional<transport::DeferredFileReservation>> reserveFileNow(
        transport::DeferredCheck ordinaryRoute, Bytes frame, transport::DeferredCheck allowed,
        DeferredFileMetadata metadata, ValueMap contactKeys);
    QCoro::Task<std::optional<transport::DeferredFileReservation>> resumeNow(DeferredFileMetadata metadata,
                                                                             std::string contactPublicId);
    QCoro::Task<std::shared_ptr<transport::DeferredFileWriter>> borrowNow(
        transport::DeferredFileReservation reservation, transport::DeferredCheck allowed, ValueMap contactKeys);
    QCoro::Task<Bytes> finishNow(transport::DeferredFileReservation reservation, FinishSealer sealer,
                                 transport::DeferredCheck allowed);
    // Marks the file retiring, closes its writers, destroys its key and
    // marks it retired; nothing for an ordinary or retired file.
    QCoro::Task<void> retireNow(std::string uniqueId, OutgoingFileRecord record);
    QCoro::Task<void> closeWriters(std::string uniqueId);
    // StateError kFileChanged unless the record is of this contact, size
    // and digest.
    static void requireFile(const OutgoingFileRecord& record, const DeferredFileMetadata& metadata,
                            const std::string& contactPublicId);
    // DeferredFileExpired once the record expired.
    transport::DeferredFileReservation reservationOf(const OutgoingFileRecord& record,
                                                     const DeferredFileMetadata& metadata,
                                                     const std::string& contactPublicId) const;

    ProtocolClockFunction m_clock;
    std::shared_ptr<const MeshIdentity> m_identity;
    FeatureStore m_store;
    DeferredPrekeyStorage* m_vault;
    std::string m_namespace;
    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
    OperationChain m_chain;
};

}  // namespace ulvox
