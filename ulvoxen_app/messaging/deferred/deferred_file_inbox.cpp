/*
 * Takes an offered file from its first record to the destruction of its key. stage writes the rows
 * and stores the key, offerStep and activate advance the state, withKey lends the key to an action
 * while the file is active, and finishStep followed by finish, or stop, ends it. The record in the
 * feature store and the key in the vault are written separately, so the order of the two writes is
 * what makes an interrupted step repeatable. m_keys caches keys by file id, and m_uses lets close
 * wait for running actions before it wipes that cache.
 */
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

// A file has two rows in the namespace: "uid:" plus the message's unique id holds the file id, and
// "offer:" plus the file id holds the encoded record. boundTo follows the first to the second.
constexpr const char* kOfferPrefix = "offer:";
constexpr const char* kUidPrefix = "uid:";
constexpr const char* kUpdateRecord =
    "UPDATE feature_records SET data = ?1, updated = ?2 WHERE namespace = ?3 AND id = ?4";

// Converts by number, so both enums must list their states with the same values; a state inserted
// into one alone would shift the meaning here without an error.
transport::DeferredFileState transportState(IncomingFileState state) {
    return static_cast<transport::DeferredFileState>(static_cast<std::uint8_t>(state));
}

}  // namespace

// m_nameSpace is built from the member m_ownId, as the parameter has been moved from by then. That
// relies on m_ownId being declared before m_nameSpace, since members initialize in declaration
// order.
DeferredFileInbox::DeferredFileInbox(FeatureStore store, DeferredPrekeyStorage& vault, std::string ownId,
                                     ProtocolClockFunction clock)
    : m_store(store),
      m_vault(vault),
      m_ownId(std::move(ownId)),
      m_clock(std::move(clock)),
      m_nameSpace(kNamespacePrefix + m_ownId) {}

DeferredFileInbox::~DeferredFileInbox() = default;

// For own id "me" and file "f1" the name is "incoming-file:me:f1". stage, withKey, finish and stop
// all derive it here, so changing the format would leave stored keys out of reach.
std::string DeferredFileInbox::slot(const std::string& fileId) const { return kSlotPrefix + m_ownId + ":" + fileId; }

std::int64_t DeferredFileInbox::nowMs() const { return deferredMilliseconds(m_clock()); }

bool DeferredFileInbox::validAt(const DeferredIncomingFile& file) const { return file.validAt(nowMs()); }

// An empty check counts as a refusal; calling it would throw std::bad_function_call instead.
void DeferredFileInbox::requireAllowed(const transport::DeferredCheck& allowed) const {
    if (!allowed || !allowed()) throw FeatureAdmissionCancelled();
}

// Wipes before erasing, and does nothing for a file whose key was not cached. The vault's copy is
// not touched; finish and stop remove that themselves.
void DeferredFileInbox::dropKey(const std::string& fileId) {
    if (const auto found = m_keys.find(fileId); found != m_keys.end()) {
        found->second.wipe();
        m_keys.erase(found);
    }
}

// Replaces the whole record without an admission check, so the caller must pass one built from the
// current stored state, as finish and stop do.
QCoro::Task<void> DeferredFileInbox::save(const DeferredIncomingFile& file) {
    auto putting = m_store.put(m_nameSpace, kOfferPrefix + file.fileId, file.encode());
    co_await putting;
}

// --- reading -----------------------------------------------------------------------

QCoro::Task<std::optional<DeferredIncomingFile>> DeferredFileInbox::find(std::string fileId) {
    auto reading = m_store.read(m_nameSpace, kOfferPrefix + fileId);
    const std::optional<std::string> text = co_await reading;
    if (!text) co_return std::nullopt;
    co_return DeferredIncomingFile::decode(std::move(fileId), *text);
}

QCoro::Task<std::optional<std::string>> DeferredFileInbox::boundSender(std::string uniqueId) {
    auto finding = boundTo(std::move(uniqueId));
    const std::optional<DeferredIncomingFile> file = co_await std::move(finding);
    if (!file) co_return std::nullopt;
    co_return file->peer;
}

// Answers nothing both when the message has no uid row and when that row names a file without an
// offer record.
QCoro::Task<std::optional<DeferredIncomingFile>> DeferredFileInbox::boundTo(std::string uniqueId) {
    auto reading = m_store.read(m_nameSpace, kUidPrefix + uniqueId);
    const std::optional<std::string> fileId = co_await reading;
    if (!fileId) co_return std::nullopt;
    auto finding = find(*fileId);
    std::optional<DeferredIncomingFile> file = co_await finding;
    co_return file;
}

QCoro::Task<std::vector<DeferredIncomingFile>> DeferredFileInbox::files() {
    auto listing = m_store.list(m_nameSpace);
    const std::vector<FeatureRecord> records = co_await listing;
    std::vector<DeferredIncomingFile> found;
    const std::string prefix = kOfferPrefix;
    for (const FeatureRecord& record : records) {
        // The listing also returns the "uid:" rows, which hold bare file ids and would fail to
        // decode as records.
        if (!record.id.starts_with(prefix)) continue;
        try {
            found.push_back(DeferredIncomingFile::decode(record.id.substr(prefix.size()), record.data));
        } catch (const Error& error) {
            // insert reports true the first time an id is added, so repeated listings of the same
            // damaged record log a single warning.
            if (m_setAside.insert(record.id).second) {
                qCWarning(lcFileStorage) << "Deferred file offer set aside:" << error.what();
            }
        }
    }
    co_return found;
}

// --- staging, offering, activating ----------------------------------------------------

QCoro::Task<DeferredIncomingFile> DeferredFileInbox::stage(transport::DeferredCheck allowed, SecretBytes transferKey,
                                                           DeferredFileMetadata metadata, std::string fileId,
                                                           std::string senderPublicId) {
    // The message's unique id decides whether this is a repeat. A repeat must match the first
    // staging in file id, sender, size and hash, and otherwise fails before anything is written.
    auto binding = boundTo(metadata.uniqueId);
    std::optional<DeferredIncomingFile> bound = co_await binding;
    requireAllowed(allowed);
    if (bound) {
        if (bound->fileId != fileId || bound->peer != senderPublicId || bound->size != metadata.fileSize ||
            bound->hash != metadata.fileHash || !validAt(*bound)) {
            throw StateError(kFileUnavailable);
        }
        // A repeat of an offer that already got this far keeps the stored key; the transferKey
        // passed in is not stored.
        if (bound->state == IncomingFileState::offered || bound->state == IncomingFileState::active) {
            auto confirming = confirmStored(*bound);
            co_await confirming;
            requireAllowed(allowed);
            co_return *bound;
        }
        // What remains is a staged record, left by an earlier staging whose offer was not written.
        // It carries on below and skips the capacity count, as it already holds a place.
        if (bound->state != IncomingFileState::staged) throw StateError(kFileRetired);
    } else {
        auto listing = files();
        const std::vector<DeferredIncomingFile> all = co_await listing;
        std::size_t unfinished = 0;
        // Files in finishing or stopping still count, since their key may not be destroyed yet.
        // With 127 unfinished files a new one is admitted; with 128 it is refused.
        for (const DeferredIncomingFile& file : all) {
            if (file.state != IncomingFileState::finished && file.state != IncomingFileState::stopped) ++unfinished;
        }
        // Admission is asked again after the waits because the answer may have changed while this
        // coroutine was suspended.
        requireAllowed(allowed);
        if (unfinished >= kCapacity) throw IncomingFileCapacityReached();
    }
    DeferredIncomingFile file;
    if (bound) {
        // Reusing the bound record keeps its first created time, so a repeat does not restart the
        // file's age.
        file = *bound;
        // The key of the earlier staging is replaced by this one.
        auto removing = m_vault.remove(slot(file.fileId));
        co_await removing;
    } else {
        file.fileId = fileId;
        file.uid = metadata.uniqueId;
        file.peer = senderPublicId;
        file.size = metadata.fileSize;
        file.hash = metadata.fileHash;
        file.state = IncomingFileState::staged;
        file.created = nowMs();
    }
    // Both rows go into one commit, so a uid row does not appear without the offer record it
    // points to.
    FeatureUpserts upserts;
    upserts.emplace_back(kUidPrefix + file.uid, file.fileId);
    upserts.emplace_back(kOfferPrefix + file.fileId, file.encode());
    auto committing = m_store.commitGuarded(m_nameSpace, std::move(upserts), {}, allowed);
    co_await committing;
    requireAllowed(allowed);
    // The key follows the record. If the work breaks off between the two, the record is staged
    // without a key, and a repeat of stage finds it and stores the key again while the file is
    // still valid.
    auto storing = m_vault.storeSecret(slot(file.fileId), std::move(transferKey));
    co_await storing;
    requireAllowed(allowed);
    co_return file;
}

DeferredFileInbox::TransactionStep DeferredFileInbox::writeStep(const DeferredIncomingFile& file) const {
    // Built on the loop, run on the storage worker: it captures values only.
    return [nameSpace = m_nameSpace, id = kOfferPrefix + file.fileId, data = file.encode(),
            updated = nowMs()](SqlTransaction& transaction) {
        SqlDatabase& db = transaction.database();
        // The bind order follows ?1 to ?4: data, updated, namespace, id.
        db.prepare(kUpdateRecord).bindAll(data, updated, nameSpace, id).run();
        // An UPDATE for an absent id succeeds with 0 rows changed, so without this test a file
        // that was not staged would seem to be written.
        if (db.changes() != 1) throw StateError(kMissingReservation);
    };
}

DeferredFileInbox::TransactionStep DeferredFileInbox::offerStep(const DeferredIncomingFile& file) const {
    // Without this case a repeated offer would set an active file back to offered, and withKey
    // would then refuse it.
    const IncomingFileState next =
        file.state == IncomingFileState::active ? IncomingFileState::active : IncomingFileState::offered;
    return writeStep(file.withState(next));
}

// Builds the step and runs it at once, for a caller that is already inside the transaction.
void DeferredFileInbox::storeOffer(SqlTransaction& transaction, const DeferredIncomingFile& file) const {
    offerStep(file)(transaction);
}

// Writes the record from the file passed in without reading the stored one, so the caller must
// hold its current fields.
QCoro::Task<void> DeferredFileInbox::activate(DeferredIncomingFile file, transport::DeferredCheck allowed) {
    requireAllowed(allowed);
    FeatureUpserts upserts;
    upserts.emplace_back(kOfferPrefix + file.fileId, file.withState(IncomingFileState::active).encode());
    auto committing = m_store.commitGuarded(m_nameSpace, std::move(upserts), {}, std::move(allowed));
    co_await committing;
}

QCoro::Task<void> DeferredFileInbox::confirmStored(DeferredIncomingFile file) {
    auto reading = m_vault.readSecret(slot(file.fileId));
    std::optional<SecretBytes> key = co_await reading;
    // Only the key's presence matters, so the copy is wiped before either outcome. The lifetime is
    // tested after the read, so time spent waiting for the vault counts too.
    const bool present = key.has_value();
    if (key) key->wipe();
    if (!present || !validAt(file)) throw StateError(kKeyUnavailable);
}

// --- the key's uses ---------------------------------------------------------------------

QCoro::Task<Bytes> DeferredFileInbox::withKey(DeferredIncomingFile file, KeyAction action) {
    // The state tested is that of the record passed in; the stored one is not read again here.
    if (m_closed || file.state != IncomingFileState::active || !validAt(file)) {
        throw StateError(kReceivingUnavailable);
    }
    // The use is registered before the first suspension, so a close that starts during the vault
    // read already finds it and waits.
    const std::uint64_t use = m_nextUse++;
    SharedResult<void> done;
    m_uses.emplace(use, done);
    std::exception_ptr failure;
    Bytes result;
    try {
        if (!m_keys.contains(file.fileId)) {
            auto reading = m_vault.readSecret(slot(file.fileId));
            std::optional<SecretBytes> key = co_await reading;
            if (!key) throw StateError(kKeyUnavailable);
            // close may have begun during the read. The key is then wiped rather than cached, and
            // the action does not run.
            if (m_closed) {
                key->wipe();
                throw StateError(kReceivingUnavailable);
            }
            // Another use may have read it meanwhile; the first copy stays.
            if (!m_keys.contains(file.fileId)) m_keys.emplace(file.fileId, std::move(*key));
        }
        // A copy for the action: a stop or finish meanwhile wipes the cached one.
        SecretBytes key = m_keys.at(file.fileId).copy();
        // The copy is wiped whether the action returns or throws.
        try {
            auto running = action(key);
            result = co_await running;
        } catch (...) {
            key.wipe();
            throw;
        }
        key.wipe();
    } catch (...) {
        // The failure is held back so that the use is still unregistered and completed below.
        // Leaving early would keep its entry in m_uses, and close would wait on it without end.
        failure = std::current_exception();
    }
    // Erased before it completes, so that close, once resumed, does not find the same use again.
    m_uses.erase(use);
    done.complete();
    if (failure) std::rethrow_exception(failure);
    co_return result;
}

// --- finishing and stopping ------------------------------------------------------------

DeferredFileInbox::TransactionStep DeferredFileInbox::finishStep(const DeferredIncomingFile& file,
                                                                 std::string finalDigest) const {
    return writeStep(file.withState(IncomingFileState::finishing, std::move(finalDigest)));
}

void DeferredFileInbox::writeFinish(SqlTransaction& transaction, const DeferredIncomingFile& file,
                                    std::string finalDigest) const {
    finishStep(file, std::move(finalDigest))(transaction);
}

QCoro::Task<void> DeferredFileInbox::finish(DeferredIncomingFile file) {
    // Only the id of the passed file is used. A caller may still hold a copy marked active after
    // the completing transaction wrote finishing, and the stored state decides.
    auto finding = find(file.fileId);
    const std::optional<DeferredIncomingFile> stored = co_await finding;
    if (stored && stored->state == IncomingFileState::finished) co_return;
    if (!stored || stored->state != IncomingFileState::finishing) throw StateError(kMissingCompletion);
    dropKey(stored->fileId);
    // Until the record says finished a repeat finds it finishing, and
    // removing an absent key does no harm.
    auto removing = m_vault.remove(slot(stored->fileId));
    co_await removing;
    auto saving = save(stored->withState(IncomingFileState::finished));
    co_await saving;
}

QCoro::Task<void> DeferredFileInbox::stop(DeferredIncomingFile file) {
    auto finding = find(file.fileId);
    const std::optional<DeferredIncomingFile> stored = co_await finding;
    if (!stored || stored->state == IncomingFileState::stopped || stored->state == IncomingFileState::finished) {
        co_return;
    }
    // The completing transaction has already committed, so the file can no longer be stopped and
    // its remaining steps are carried out instead.
    if (stored->state == IncomingFileState::finishing) {
        auto finishing = finish(*stored);
        co_await finishing;
        co_return;
    }
    // Stopping is recorded before the key goes. If the work breaks off afterwards, the record
    // still says stopping, and another stop passes the early return above and repeats the removal.
    auto marking = save(stored->withState(IncomingFileState::stopping));
    co_await marking;
    dropKey(stored->fileId);
    auto removing = m_vault.remove(slot(stored->fileId));
    co_await removing;
    auto saving = save(stored->withState(IncomingFileState::stopped));
    co_await saving;
}

// --- the transport's view ------------------------------------------------------------

QCoro::Task<std::vector<transport::DeferredRecoverableFile>> DeferredFileInbox::recoverable() {
    auto listing = files();
    const std::vector<DeferredIncomingFile> all = co_await listing;
    std::vector<transport::DeferredRecoverableFile> found;
    found.reserve(all.size());
    for (const DeferredIncomingFile& file : all) {
        transport::DeferredRecoverableFile entry;
        entry.uniqueId = file.uid;
        entry.peer = file.peer;
        entry.state = transportState(file.state);
        entry.createdAt = ProtocolTime(std::chrono::milliseconds(file.created));
        found.push_back(std::move(entry));
    }
    co_return found;
}

// A message without a bound file is an error here, because a completion was expected, whereas stop
// by unique id treats it as nothing to do.
QCoro::Task<void> DeferredFileInbox::finish(std::string uniqueId) {
    auto binding = boundTo(std::move(uniqueId));
    const std::optional<DeferredIncomingFile> file = co_await binding;
    if (!file) throw StateError(kMissingCompletion);
    auto finishing = finish(*file);
    co_await finishing;
}

QCoro::Task<void> DeferredFileInbox::stop(std::string uniqueId) {
    auto binding = boundTo(std::move(uniqueId));
    const std::optional<DeferredIncomingFile> file = co_await binding;
    if (!file) co_return;
    auto stopping = stop(*file);
    co_await stopping;
}

QCoro::Task<void> DeferredFileInbox::close() {
    // Set before the wait, so withKey admits no further uses and the loop below can come to an
    // end.
    m_closed = true;
    while (!m_uses.empty()) {
        // Copied out of the map, because withKey erases the entry before it completes the result.
        // The loop then takes whichever use is first, until none is left.
        const SharedResult<void> use = m_uses.begin()->second;
        co_await use;
    }
    // Reached once no use is registered, so no withKey call is still about to copy a key from the
    // map.
    for (auto& [fileId, key] : m_keys) key.wipe();
    m_keys.clear();
}

}  // namespace ulvox
