// DeferredFileInbox: the durable record of each file a contact offered this
// device through a deferred prekey while no session existed. It keeps, per
// offered file, a record of its message, sender, size, digest and state in
// the feature store, the file's transfer key in the deferred prekey vault
// (read once per file and then served from memory), and moves the file
// through staged, offered, active, finishing, finished, or stopping and
// stopped. The record reaches "finishing" inside the transaction that
// completes the stored file; only after that transaction is the key
// destroyed, so a file found finishing after a restart is finished then.
//
// The inbox has no chain of its own: the message service runs the work of
// one file one step at a time, and every write here is a single commit or
// an update inside a transaction its caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/deferred_file_metadata.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {

class DeferredPrekeyStorage;
class SqlTransaction;

class DeferredFileInbox final : public transport::DeferredFileInbox {
public:
    static constexpr const char* kNamespacePrefix = "deferred_files_v1:";
    static constexpr const char* kSlotPrefix = "incoming-file:";
    // At most this many files that are neither finished nor stopped.
    static constexpr std::size_t kCapacity = 128;

    static constexpr const char* kFileUnavailable = "Original protected file unavailable";
    static constexpr const char* kFileRetired = "Original protected file retired";
    static constexpr const char* kKeyUnavailable = "Original receiving key unavailable";
    static constexpr const char* kReceivingUnavailable = "Original receiving file unavailable";
    static constexpr const char* kMissingReservation = "Missing protected file reservation";
    static constexpr const char* kMissingCompletion = "Missing durable protected file completion";

    // A step run inside a transaction its caller owns (on the storage worker).
    using TransactionStep = std::function<void(SqlTransaction& transaction)>;
    using KeyAction = std::function<QCoro::Task<Bytes>(const SecretBytes& transferKey)>;

    // Touches no storage.
    DeferredFileInbox(FeatureStore store, DeferredPrekeyStorage& vault, std::string ownId, ProtocolClockFunction clock);
    ~DeferredFileInbox() override;

    const std::string& nameSpace() const { return m_nameSpace; }
    // The vault name of the file's transfer key.
    std::string slot(const std::string& fileId) const;

    // Records an opened offer as staged and stores its transfer key. An
    // offer already offered or active for the same message is returned as
    // it is, once its key is confirmed. FeatureAdmissionCancelled when
    // `allowed` refuses; StateError kFileUnavailable for another file of the
    // same message or one past its lifetime, kFileRetired for one already
    // finishing or beyond; IncomingFileCapacityReached when 128 files are
    // unfinished.
    QCoro::Task<DeferredIncomingFile> stage(transport::DeferredCheck allowed, SecretBytes transferKey,
                                            DeferredFileMetadata metadata, std::string fileId,
                                            std::string senderPublicId);
    // The step that writes the file as offered (an active one stays active)
    // in the transaction that stores its message: StateError
    // kMissingReservation unless exactly its row changed.
    TransactionStep offerStep(const DeferredIncomingFile& file) const;
    void storeOffer(SqlTransaction& transaction, const DeferredIncomingFile& file) const;
    QCoro::Task<void> activate(DeferredIncomingFile file, transport::DeferredCheck allowed);
    // StateError kKeyUnavailable unless the key is in the vault and the file
    // is within its lifetime.
    QCoro::Task<void> confirmStored(DeferredIncomingFile file);
    // Runs `action` with the file's transfer key while the inbox is open and
    // the file active and valid (StateError kReceivingUnavailable otherwise,
    // kKeyUnavailable without a key). The use is awaited by close().
    QCoro::Task<Bytes> withKey(DeferredIncomingFile file, KeyAction action);
    bool validAt(const DeferredIncomingFile& file) const;
    // Every incoming file, oldest update first. An offer record that cannot
    // be read is set aside (logged once and counted) and the rest listed: a
    // damaged record must not stop every other delivery of files.
    QCoro::Task<std::vector<DeferredIncomingFile>> files();
    // The offer records set aside so far.
    std::size_t setAsideOffers() const { return m_setAside.size(); }
    QCoro::Task<std::optional<DeferredIncomingFile>> find(std::string fileId);
    QCoro::Task<std::optional<DeferredIncomingFile>> boundTo(std::string uniqueId);
    QCoro::Task<std::optional<std::string>> boundSender(std::string uniqueId) override;
    // The step that writes the file as finishing with its final digest in
    // the transaction that completes the stored file.
    TransactionStep finishStep(const DeferredIncomingFile& file, std::string finalDigest) const;
    void writeFinish(SqlTransaction& transaction, const DeferredIncomingFile& file, std::string finalDigest) const;
    // Moves a finishing file to finished and destroys its key; nothing for
    // one already finished; StateError kMissingCompletion otherwise.
    QCoro::Task<void> finish(DeferredIncomingFile file);
    // Stops a file that is not finished or stopped yet (a finishing one is
    // finished instead) and destroys its key.
    QCoro::Task<void> stop(DeferredIncomingFile file);

    // The transport's view, by the message's unique id.
    QCoro::Task<std::vector<transport::DeferredRecoverableFile>> recoverable() override;
    QCoro::Task<void> finish(std::string uniqueId) override;
    QCoro::Task<void> stop(std::string uniqueId) override;
    // Waits for the key uses in progress and wipes every held key.
    QCoro::Task<void> close() override;

private:
    std::int64_t nowMs() const;
    void requireAllowed(const transport::DeferredCheck& allowed) const;
    QCoro::Task<void> save(const DeferredIncomingFile& file);
    void dropKey(const std::string& fileId);
    TransactionStep writeStep(const DeferredIncomingFile& file) const;

    FeatureStore m_store;
    DeferredPrekeyStorage& m_vault;
    std::string m_ownId;
    ProtocolClockFunction m_clock;
    std::string m_nameSpace;
    bool m_closed = false;
    std::map<std::string, SecretBytes> m_keys;
    std::uint64_t m_nextUse = 0;
    std::map<std::uint64_t, SharedResult<void>> m_uses;
    std::set<std::string> m_setAside;
};

}  // namespace ulvox
