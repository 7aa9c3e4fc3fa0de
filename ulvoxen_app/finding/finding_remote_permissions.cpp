/*
 * Keeps an in-memory map of records in step with their stored rows, and answers questions about a
 * contact from that map. Loads and writes run as steps on one operation chain, so a write decides
 * against the outcome of the steps before it. A write in progress sits in m_writing, which hides
 * the contact from forPeer until the commit succeeds or a load settles it. Leases compare the load
 * generation, the contact's write count, its access revision and the record object itself with
 * what they captured.
 */
#include "ulvoxen_app/finding/finding_remote_permissions.h"

#include <set>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding {

FindingRemotePermissions::FindingRemotePermissions(FindingContactDirectory& directory,
                                                   std::function<bool()> accountCurrent, std::string owner,
                                                   FeatureStore& store)
    : m_store(store), m_owner(std::move(owner)), m_accountCurrent(std::move(accountCurrent)), m_directory(directory) {
    if (!validFindingKey(m_owner)) throw ArgumentError(kInvalidRemoteFindingCacheBounds);
}

FindingRemotePermissions::~FindingRemotePermissions() { m_chain.close(kRemoteFindingCacheClosed); }

bool FindingRemotePermissions::open() const { return !m_closed && checkHolds(m_accountCurrent); }

bool FindingRemotePermissions::available() const { return m_loaded && m_healthy && open(); }

// Leaves m_records as it was, so recordOf and records still show the old entries, while forPeer
// gives none because available() is now false.
void FindingRemotePermissions::fail() {
    m_loaded = false;
    m_healthy = false;
    Q_EMIT changed();
}

// A contact never written counts as 0, without an entry being made for it. Counts are not reset by
// a load, so a lease cannot meet its captured number again after a later write.
std::uint64_t FindingRemotePermissions::writeCount(const std::string& peer) const {
    const auto found = m_writes.find(peer);
    return found == m_writes.end() ? 0 : found->second;
}

SharedResult<void> FindingRemotePermissions::ready() {
    if (m_closed) return SharedResult<void>::failed(StateError(kRemoteFindingCacheClosed));
    if (m_loaded && m_healthy) return SharedResult<void>::completed();
    // Joining the running load keeps callers from queueing a second one for the same rows.
    if (m_loading) return *m_loading;
    return startLoad();
}

SharedResult<void> FindingRemotePermissions::retry() {
    if (m_closed) return SharedResult<void>::failed(StateError(kRemoteFindingCacheClosed));
    if (m_loading) return *m_loading;
    // Makes available() false at once, even while the load still waits behind earlier steps on the
    // chain.
    m_healthy = false;
    // Every lease taken before fails from now on.
    ++m_generation;
    Q_EMIT changed();
    return startLoad();
}

SharedResult<void> FindingRemotePermissions::startLoad() {
    auto loading = m_chain.run([this]() -> QCoro::Task<void> {
        try {
            co_await load();
        } catch (...) {
            // Cleared before the failure reaches the waiters, so one that calls ready() in
            // response starts a new load instead of joining the ended one.
            m_loading.reset();
            throw;
        }
        m_loading.reset();
    });
    // A load that ended before run() returned has already cleared m_loading. Storing it here would
    // make ready() and retry() hand out that old result from then on.
    if (!loading.isFinished()) m_loading = loading;
    return loading;
}

QCoro::Task<void> FindingRemotePermissions::load() {
    m_loaded = false;
    ++m_generation;
    try {
        if (!open()) throw FeatureAdmissionCancelled();
        const auto rows = co_await m_store.list(nameSpace());
        // The account may have changed or the repository closed during the read, so the rows are
        // not adopted on the earlier check alone.
        if (!open()) throw FeatureAdmissionCancelled();
        if (rows.size() > kLimit) throw StateError(kRemoteFindingCacheFull);
        std::map<std::string, RemotePermission> loaded;
        for (const auto& row : rows) {
            auto record = std::make_shared<const RemoteFindingPermission>(
                RemoteFindingPermission::parse(parseJson(row.data)));
            // A row must name this owner, carry the digest of its own contact as id, and be the
            // sole row for that contact. One bad row fails the whole load, and m_records is
            // untouched because the rows are gathered in a local map.
            if (record->owner() != m_owner || row.id != findingPeerDigest(record->peer()) ||
                loaded.contains(record->peer())) {
                throw FormatError(kForeignRemoteFindingCache);
            }
            loaded[record->peer()] = record;
        }
        // Settles writes left in doubt. With revision 5 in m_writing, a stored 5 with the same
        // content or a stored 6 clears the entry. A stored 4, or no row, keeps it, so the contact
        // stays hidden until a write for it succeeds.
        std::erase_if(m_writing, [&](const auto& entry) {
            const auto found = loaded.find(entry.first);
            if (found == loaded.end()) return false;
            const auto& held = *found->second;
            return (held.fingerprint() == entry.second->fingerprint() && held.same(*entry.second)) ||
                   entry.second->revision() < held.revision();
        });
        m_records = std::move(loaded);
        m_loaded = true;
        m_healthy = true;
        Q_EMIT changed();
    } catch (...) {
        fail();
        throw;
    }
}

// Gives none for whatever prevents reliance on the record, including a directory that throws. A
// conflicted or refusing record is still returned; capture filters those out.
RemotePermission FindingRemotePermissions::forPeer(const std::string& peer) const {
    try {
        if (!available() || m_writing.contains(peer)) return nullptr;
        const auto found = m_records.find(peer);
        if (found == m_records.end()) return nullptr;
        if (m_directory.standingFingerprint(peer) != found->second->fingerprint()) return nullptr;
        return found->second;
    } catch (...) {
        return nullptr;
    }
}

std::shared_ptr<RemoteFindingPermissionLease> FindingRemotePermissions::capture(const std::string& peer) {
    const auto record = forPeer(peer);
    if (!record || record->conflicted() || !record->grants()) return nullptr;
    FindingAccessRevision access;
    try {
        access = m_directory.accessRevision(peer);
    } catch (...) {
        return nullptr;
    }
    // The weak pointer is tested first, because the remaining conditions read members through
    // this. Comparing record pointers means that a reload ends the lease even when the content is
    // equal.
    LatchedGate check(
        [this, alive = std::weak_ptr<bool>(m_alive), peer, record, access, generation = m_generation,
         writes = writeCount(peer)] {
            return !alive.expired() && m_generation == generation && writeCount(peer) == writes &&
                   m_directory.accessRevision(peer) == access && forPeer(peer) == record;
        },
        "remote finding permission lease");
    return std::make_shared<RemoteFindingPermissionLease>(record, std::move(check));
}

QCoro::Task<void> FindingRemotePermissions::receive(FindingContactPort port, FindingControl control) {
    if (control.method() != FindingMethod::permission) throw ArgumentError(kOnlyRemotePermissionsCached);
    RemoteFindingPermission candidate(control, port.fingerprint, m_owner, port.peerId);
    if (!open() || !checkHolds(port.allowed)) throw FeatureAdmissionCancelled();
    // Taken before the first wait, so that store() notices access that changed while this call was
    // queued.
    const FindingAccessRevision access = m_directory.accessRevision(port.peerId);
    if (m_inFlight >= kLimit || m_inFlightPerPeer[port.peerId] >= kPerContactLimit) {
        throw StateError(kRemoteFindingAdmissionFull);
    }
    const std::string peer = port.peerId;
    ++m_inFlight;
    ++m_inFlightPerPeer[peer];
    // The destructor gives the places back however the coroutine ends, by return or by exception.
    // It erases a contact's counter at 0, so the map holds just contacts with work under way.
    struct Count {
        FindingRemotePermissions* self;
        std::string peer;
        ~Count() {
            --self->m_inFlight;
            if (--self->m_inFlightPerPeer[peer] == 0) self->m_inFlightPerPeer.erase(peer);
        }
    } count{this, peer};
    // Loading first lets the step below compare with the stored revision. After a failed write
    // m_loaded is false, so this also reloads.
    co_await ready();
    auto step = m_chain.run([this, port, candidate, access] { return store(port, candidate, access); });
    co_await step;
}

QCoro::Task<void> FindingRemotePermissions::store(FindingContactPort port, RemoteFindingPermission candidate,
                                                  FindingAccessRevision access) {
    const std::string peer = port.peerId;
    const auto current = [this, port, access] {
        try {
            return open() && checkHolds(port.allowed) && m_directory.accessRevision(port.peerId) == access &&
                   m_directory.standingFingerprint(port.peerId) == port.fingerprint;
        } catch (...) {
            return false;
        }
    };
    if (!current()) throw FeatureAdmissionCancelled();
    const auto writing = m_writing.find(peer);
    const auto stored = m_records.find(peer);
    // An unsettled write takes precedence over the loaded record, as it may already have reached
    // the store.
    RemotePermission existing = writing != m_writing.end() ? writing->second
                                : stored != m_records.end() ? stored->second
                                                            : nullptr;
    RemotePermission result;
    if (existing && existing->fingerprint() == candidate.fingerprint()) {
        // With revision 4 held, an incoming 3 is dropped, an equal 4 keeps the held object, a
        // differing 4 makes a conflicted record, and a 5 replaces it even if conflicted.
        if (candidate.revision() < existing->revision()) co_return;
        if (candidate.revision() == existing->revision()) {
            result = existing->conflicted() || existing->same(candidate)
                         ? existing
                         : std::make_shared<const RemoteFindingPermission>(existing->conflict());
        } else {
            result = std::make_shared<const RemoteFindingPermission>(candidate);
        }
    } else {
        result = std::make_shared<const RemoteFindingPermission>(candidate);
    }
    // The limit applies to new contacts only; known ones can still be updated at 1000. The set
    // counts a contact found in both maps once.
    if (writing == m_writing.end() && stored == m_records.end()) {
        std::set<std::string> contacts;
        for (const auto& entry : m_records) contacts.insert(entry.first);
        for (const auto& entry : m_writing) contacts.insert(entry.first);
        if (contacts.size() >= kLimit) throw StateError(kRemoteFindingCacheFull);
    }
    // A repeated announcement needs no write unless an earlier one is unsettled; then the same
    // record is written again to settle it.
    if (writing == m_writing.end() && result == existing) co_return;
    try {
        // Counted before the commit, so existing leases end before the stored row can change and
        // stay ended if the commit fails.
        ++m_writes[peer];
        m_writing[peer] = result;
        Q_EMIT changed();
        AdmissionCheck guard = [this, current, peer, result] {
            const auto found = m_writing.find(peer);
            return current() && found != m_writing.end() && found->second == result;
        };
        co_await m_store.commitGuarded(nameSpace(), FeatureUpserts{{findingPeerDigest(peer), result->toJsonText()}},
                                       {}, std::move(guard));
        if (!current()) throw FeatureAdmissionCancelled();
        m_records[peer] = result;
        if (const auto found = m_writing.find(peer); found != m_writing.end() && found->second == result) {
            m_writing.erase(found);
        }
        Q_EMIT changed();
    } catch (...) {
        // The write's outcome is in doubt until the next load settles it.
        m_loaded = false;
        // The entry in m_writing stays, so the contact remains hidden, and the next ready() starts
        // a load.
        Q_EMIT changed();
        throw;
    }
}

// Does not wait for a running step; that step finds open() false at its next check and gives up.
void FindingRemotePermissions::close() {
    if (m_closed) return;
    m_closed = true;
    m_chain.close(kRemoteFindingCacheClosed);
    Q_EMIT changed();
}

}  // namespace ulvox::finding
