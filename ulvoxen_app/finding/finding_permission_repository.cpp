/*
 * Keeps the finding permissions of one account in memory and in the feature store, where memory
 * follows a change only after its commit. Loads, writes, announcements and native revocations run
 * as steps of m_chain, and a commit that fails makes the memory unusable until a snapshot is
 * adopted again. A withdrawal takes effect ahead of its commit, through m_revoking or
 * m_nativeRevocations, whereas a grant counts only once stored. A permission has a row under "s"
 * and, while its announcement is due, an identical one under "o". Leases and announcements
 * recognise a permission by its object, so replacing the object ends them.
 */
#include "ulvoxen_app/finding/finding_permission_repository.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding {

FindingPermissionRepository::FindingPermissionRepository(FindingContactDirectory& directory,
                                                         FindingAdmission accountCurrent, std::string owner,
                                                         FeatureStore& store, std::function<std::string()> newGrant)
    : m_store(store),
      m_owner(std::move(owner)),
      m_accountCurrent(std::move(accountCurrent)),
      m_directory(directory),
      m_newGrant(newGrant ? std::move(newGrant) : std::function<std::string()>(&ulvox::newToken)) {
    if (!validFindingKey(m_owner)) throw ArgumentError(kInvalidFindingPermissionOwner);
}

FindingPermissionRepository::~FindingPermissionRepository() { m_chain.close(kFindingPermissionsClosed); }

// open() is enough to work on the store; available() also asks that memory mirrors it, which
// allows() and the announcements need.
bool FindingPermissionRepository::open() const { return !m_closed && checkHolds(m_accountCurrent); }

bool FindingPermissionRepository::available() const { return m_loaded && m_healthy && open(); }

std::string FindingPermissionRepository::rowId(const char* prefix, const std::string& peer) const {
    // The identifier holds a digest instead of the peer, so readSnapshot() takes the peer from the
    // record and computes the identifier again to compare.
    return std::string(prefix) + ":" + findingPeerDigest(peer);
}

std::optional<std::string> FindingPermissionRepository::standing(const std::string& peer) const {
    return m_directory.standingFingerprint(peer);
}

bool FindingPermissionRepository::nativelyRevoked(const LocalFindingPermission& permission) const {
    // Revocations stay in this set until applyNative() has stored their effect, so they count from
    // their receipt, even when the store fails.
    return std::any_of(m_nativeRevocations.begin(), m_nativeRevocations.end(),
                       [&](const FindingNativeRevocation& revocation) { return revocation.matches(permission); });
}

void FindingPermissionRepository::fail() {
    // The records stay in m_records and permissionOf() still gives them, but available() is now
    // false, so allows() refuses every contact until a snapshot is adopted.
    m_loaded = false;
    m_healthy = false;
    Q_EMIT changed();
}

FindingPermission FindingPermissionRepository::permissionOf(const std::string& peer) const {
    const auto found = m_records.find(peer);
    return found == m_records.end() ? nullptr : found->second;
}

SharedResult<void> FindingPermissionRepository::ready() {
    if (m_closed) return SharedResult<void>::failed(StateError(kFindingPermissionsClosed));
    if (m_loaded && m_healthy) return SharedResult<void>::completed();
    // Callers that overlap share the one load in progress.
    if (m_loading) return *m_loading;
    return startLoad();
}

SharedResult<void> FindingPermissionRepository::retry() {
    if (m_closed) return SharedResult<void>::failed(StateError(kFindingPermissionsClosed));
    if (m_loading) return *m_loading;
    // Unlike ready(), this reloads a healthy repository too, and nothing is allowed until the
    // reload has succeeded.
    m_healthy = false;
    Q_EMIT changed();
    return startLoad();
}

SharedResult<void> FindingPermissionRepository::startLoad() {
    auto loading = m_chain.run([this]() -> QCoro::Task<void> {
        try {
            co_await load();
        } catch (...) {
            // Cleared on failure as well, so the next ready() starts a new load instead of handing
            // out this failure again.
            m_loading.reset();
            throw;
        }
        m_loading.reset();
    });
    // A chain that already ran dry may have settled it at once.
    if (!loading.isFinished()) m_loading = loading;
    return loading;
}

QCoro::Task<FindingPermissionRepository::Snapshot> FindingPermissionRepository::readSnapshot() {
    if (!open()) throw FeatureAdmissionCancelled();
    const auto rows = co_await m_store.list(nameSpace());
    // The account may have changed while the store was read, so open() is asked on both sides of
    // the await.
    if (!open()) throw FeatureAdmissionCancelled();
    Snapshot snapshot;
    for (const auto& row : rows) {
        auto permission = std::make_shared<const LocalFindingPermission>(LocalFindingPermission::parse(parseJson(row.data)));
        // One foreign or misplaced record fails the whole read; none is skipped.
        if (permission->owner() != m_owner) throw FormatError(kForeignFindingPermissionRecord);
        if (row.id == rowId("s", permission->peer())) {
            snapshot.stored[permission->peer()] = permission;
        } else if (row.id == rowId("o", permission->peer())) {
            snapshot.pending[permission->peer()] = permission;
        } else {
            throw FormatError(kForeignFindingPermissionRecord);
        }
    }
    for (const auto& [peer, pending] : snapshot.pending) {
        const auto stored = snapshot.stored.find(peer);
        // Both rows are written in one commit with the same text, so an announcement without an
        // equal stored row is refused. A stored row alone is normal: its announcement has been
        // marked as done.
        if (stored == snapshot.stored.end() || stored->second->toJsonText() != pending->toJsonText()) {
            throw FormatError(kUnboundFindingAnnouncement);
        }
    }
    co_return snapshot;
}

QCoro::Task<void> FindingPermissionRepository::load() {
    m_loaded = false;
    try {
        Snapshot snapshot = co_await readSnapshot();
        FeatureUpserts upserts;
        for (auto& [peer, permission] : snapshot.stored) {
            if (!permission->grants()) continue;
            // A grant survives the load only if no withdrawal is marked for the contact and the
            // contact stands under the same fingerprint. A directory that throws here fails the
            // load; it does not withdraw the grant.
            if (!m_revoking.contains(peer) && standing(peer) == permission->fingerprint()) continue;
            // Marked before the commit, so the contact stays refused if the commit fails, and the
            // next load tries the withdrawal again.
            m_revoking.insert(peer);
            auto revoked =
                std::make_shared<const LocalFindingPermission>(permission->revise(false, std::nullopt, m_newGrant()));
            permission = revoked;
            snapshot.pending[peer] = revoked;
            const std::string text = revoked->toJsonText();
            upserts.emplace_back(rowId("s", peer), text);
            upserts.emplace_back(rowId("o", peer), text);
        }
        if (!upserts.empty()) {
            AdmissionCheck guard = [this] { return open(); };
            co_await m_store.commitGuarded(nameSpace(), std::move(upserts), {}, std::move(guard));
        }
        if (!open()) throw FeatureAdmissionCancelled();
        // With false the parsed objects replace the held ones, so leases taken before the load
        // lapse even where the permission is unchanged.
        adopt(std::move(snapshot), false);
    } catch (...) {
        fail();
        throw;
    }
}

void FindingPermissionRepository::adopt(Snapshot snapshot, bool preserveUnchanged) {
    if (preserveUnchanged) {
        for (auto& [peer, permission] : snapshot.stored) {
            const auto held = m_records.find(peer);
            // An unchanged permission keeps the object already held, because leases and prepared
            // answers compare objects.
            if (held == m_records.end() || held->second->toJsonText() != permission->toJsonText()) continue;
            const auto pending = snapshot.pending.find(peer);
            if (pending != snapshot.pending.end() && pending->second->toJsonText() == permission->toJsonText()) {
                // Record and announcement then share one object, as they do after write().
                pending->second = held->second;
            }
            permission = held->second;
        }
    }
    m_records = std::move(snapshot.stored);
    m_pending = std::move(snapshot.pending);
    m_loaded = true;
    m_healthy = true;
    Q_EMIT changed();
}

bool FindingPermissionRepository::allows(const std::string& peer, const std::string& fingerprint) const {
    try {
        if (!available() || m_revoking.contains(peer)) return false;
        const auto permission = permissionOf(peer);
        if (!permission || !permission->grants() || nativelyRevoked(*permission)) return false;
        if (permission->fingerprint() != fingerprint) return false;
        // The stored fingerprint alone is not enough: the contact must stand under it at this
        // moment, since it may have been blocked after the grant.
        return standing(peer) == fingerprint;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<FindingPermissionLease> FindingPermissionRepository::capture(const std::string& peer) {
    const auto permission = permissionOf(peer);
    if (!permission || !allows(peer, permission->fingerprint())) return nullptr;
    FindingAccessRevision access;
    try {
        access = m_directory.accessRevision(peer);
    } catch (...) {
        return nullptr;
    }
    LatchedGate check(
        [this, alive = std::weak_ptr<bool>(m_alive), peer, permission, access] {
            // The lease covers this object at this access revision. If the contact is withdrawn
            // and allowed again, the record is another object and the old lease stays ended.
            return !alive.expired() && permissionOf(peer) == permission && allows(peer, permission->fingerprint()) &&
                   m_directory.accessRevision(peer) == access;
        },
        "finding permission lease");
    return std::make_shared<FindingPermissionLease>(permission, std::move(check));
}

bool FindingPermissionRepository::sameGrant(const LocalFindingPermission& original) const {
    if (!original.grants()) return false;
    const auto stored = permissionOf(original.peer());
    // Compared by value, so a caller's copy of the permission matches as long as the contact's
    // grant and revision are still the same.
    return stored && stored->grants() && stored->owner() == original.owner() &&
           stored->fingerprint() == original.fingerprint() && stored->grant() == original.grant() &&
           stored->revision() == original.revision();
}

QCoro::Task<std::optional<FindingPermission>> FindingPermissionRepository::withdraw(LocalFindingPermission permission) {
    std::string peer = permission.peer();
    // Passing the permission as the original makes the withdrawal conditional: if the contact has
    // been given a newer grant meanwhile, setAllowed() returns none and leaves that grant alone.
    return setAllowed(std::move(peer), false, [] { return true; }, std::move(permission));
}

QCoro::Task<std::optional<FindingPermission>> FindingPermissionRepository::setAllowed(
    std::string peer, bool allowed, FindingAdmission check, std::optional<LocalFindingPermission> original) {
    if (!validFindingPeer(peer)) throw ArgumentError(kInvalidFindingContact);
    if (original && !sameGrant(*original)) co_return std::nullopt;
    std::optional<std::string> fingerprint;
    std::optional<FindingAccessRevision> access;
    // Only a grant asks the directory, so a withdrawal goes through while the directory is
    // unavailable.
    if (allowed) {
        fingerprint = standing(peer);
        access = m_directory.accessRevision(peer);
    }
    if (!open() || (allowed && (!fingerprint || !checkHolds(check)))) throw FeatureAdmissionCancelled();
    // The latest request for a contact wins: a grant holding ticket 1 is cancelled once a
    // withdrawal takes ticket 2. The counter rises only after the checks above, so a refused
    // request does not cancel an earlier one.
    const std::uint64_t ticket = ++m_counters[peer];
    if (!allowed) {
        // From here allows() refuses the contact, before anything is stored, and a failing write
        // leaves the mark in place.
        m_revoking.insert(peer);
        Q_EMIT changed();
    }
    // Asked before, during and after the write, with or without the
    // caller's own check (which speaks for the foreground only).
    WriteCheck writeCheck = [this, peer, allowed, ticket, check, original, fingerprint, access](bool foreground) {
        try {
            if (!open() || m_counters[peer] != ticket) return false;
            if (original && !sameGrant(*original)) return false;
            if (!allowed) return true;
            const auto stored = permissionOf(peer);
            if (stored && nativelyRevoked(*stored)) return false;
            // A grant is tied to the fingerprint and access revision read when it was asked for; a
            // change of either cancels it.
            if (m_directory.accessRevision(peer) != *access || standing(peer) != fingerprint) return false;
            return !foreground || checkHolds(check);
        } catch (...) {
            return false;
        }
    };
    // The load is itself a step of m_chain, so it is awaited here and not inside the write step.
    co_await ready();
    auto step = m_chain.run([this, peer, allowed, fingerprint, writeCheck] {
        return write(peer, allowed, fingerprint, writeCheck);
    });
    co_return co_await step;
}

QCoro::Task<std::optional<FindingPermission>> FindingPermissionRepository::write(
    std::string peer, bool allowed, std::optional<std::string> fingerprint, WriteCheck check) {
    if (!check(true)) throw FeatureAdmissionCancelled();
    const auto stored = permissionOf(peer);
    // Withdrawing what is absent or already withdrawn writes nothing and makes no new
    // announcement.
    if (!allowed && !stored) co_return std::nullopt;
    if (!allowed && !stored->grants()) co_return stored;
    // An equal grant is returned as it is, unless a withdrawal left its mark on the contact; then
    // a new grant is written, and its success lifts the mark.
    if (allowed && stored && stored->grants() && stored->fingerprint() == fingerprint && !m_revoking.contains(peer)) {
        co_return stored;
    }
    // The fingerprint is set where it is dereferenced: a first record is made only for a grant,
    // and setAllowed() refuses a grant without one. First records start at revision 0.
    auto next = std::make_shared<const LocalFindingPermission>(
        stored ? stored->revise(allowed, fingerprint, m_newGrant())
               : LocalFindingPermission(true, *fingerprint, m_owner, peer, 0, m_newGrant()));
    const std::string text = next->toJsonText();
    try {
        AdmissionCheck guard = [check] { return check(true); };
        co_await m_store.commitGuarded(nameSpace(), FeatureUpserts{{rowId("s", peer), text}, {rowId("o", peer), text}},
                                       {}, std::move(guard));
    } catch (const FeatureAdmissionCancelled&) {
        // A cancelled admission leaves memory in use. After another failure what the store holds
        // is uncertain, so fail() forces a reload.
        Q_EMIT changed();
        throw;
    } catch (...) {
        fail();
        throw;
    }
    // Asked before m_records changes, because the check compares the original with the record held
    // there. The caller's own check is left out: once stored, a grant stands even if the caller
    // has gone.
    if (!check(false)) {
        // Stored, but no longer what memory may follow: reload before use.
        m_revoking.insert(peer);
        fail();
        throw FeatureAdmissionCancelled();
    }
    m_records[peer] = next;
    m_pending[peer] = next;
    // Only a stored grant lifts the mark; a withdrawal leaves it set.
    if (allowed) m_revoking.erase(peer);
    Q_EMIT changed();
    co_return next;
}

std::vector<FindingPermission> FindingPermissionRepository::pendingAnnouncements() const {
    std::vector<FindingPermission> out;
    if (!available()) return out;
    for (const auto& [peer, permission] : m_pending) {
        if (nativelyRevoked(*permission)) continue;
        try {
            // A contact that does not stand under the fingerprint, or whose lookup fails, is left
            // out of this list only. Its entry stays in m_pending for a later call.
            if (standing(peer) != permission->fingerprint()) continue;
        } catch (...) {
            continue;
        }
        out.push_back(permission);
    }
    return out;
}

QCoro::Task<bool> FindingPermissionRepository::markAnnounced(FindingPermission permission) {
    auto step = m_chain.run([this, permission] { return announce(permission); });
    co_return co_await step;
}

QCoro::Task<bool> FindingPermissionRepository::announce(FindingPermission permission) {
    const std::string peer = permission->peer();
    const auto stillPending = [this, peer, permission] {
        // Compared by object: if revision 5 replaced revision 4 while 4 was being announced,
        // marking 4 returns false and 5 stays pending.
        const auto found = m_pending.find(peer);
        return available() && found != m_pending.end() && found->second == permission;
    };
    if (!stillPending()) co_return false;
    try {
        AdmissionCheck guard = stillPending;
        // Only the "o" row goes; the permission itself remains under "s".
        co_await m_store.commitGuarded(nameSpace(), {}, FeatureDeletes{rowId("o", peer)}, std::move(guard));
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    } catch (...) {
        fail();
        throw;
    }
    // Availability may have ended during the commit, so memory is changed only if the entry still
    // holds.
    if (!stillPending()) co_return false;
    m_pending.erase(peer);
    Q_EMIT changed();
    co_return true;
}

QCoro::Task<void> FindingPermissionRepository::withdrawNative(FindingNativeRevocation revocation) {
    if (revocation.account() != m_owner) throw FormatError(kForeignNativeFindingWithdrawal);
    if (!open()) throw FeatureAdmissionCancelled();
    // A revocation already held takes no further room, so a repetition passes even at the limits.
    if (!m_nativeRevocations.contains(revocation)) {
        const auto sameKey = static_cast<std::size_t>(
            std::count_if(m_nativeRevocations.begin(), m_nativeRevocations.end(),
                          [&](const FindingNativeRevocation& held) { return held.key() == revocation.key(); }));
        if (m_nativeRevocations.size() >= kRevocationLimit || sameKey >= kRevocationsPerKey) {
            // With no room to keep the revocation, available() turns false, so allows() refuses
            // all contacts and not just the one concerned.
            m_healthy = false;
            Q_EMIT changed();
            throw StateError(kFindingWithdrawalCapacityExhausted);
        }
    }
    // Held before its step is queued, so matching permissions are refused while earlier steps
    // still run.
    m_nativeRevocations.insert(revocation);
    Q_EMIT changed();
    auto step = m_chain.run([this, revocation] { return applyNative(revocation); });
    co_await step;
}

QCoro::Task<void> FindingPermissionRepository::applyNative(FindingNativeRevocation revocation) {
    try {
        // Works on a fresh snapshot and not on m_records, so it also reaches grants that memory
        // has not loaded.
        Snapshot snapshot = co_await readSnapshot();
        FeatureUpserts upserts;
        for (auto& [peer, permission] : snapshot.stored) {
            if (!revocation.matches(*permission)) continue;
            auto revoked =
                std::make_shared<const LocalFindingPermission>(permission->revise(false, std::nullopt, m_newGrant()));
            permission = revoked;
            snapshot.pending[peer] = revoked;
            const std::string text = revoked->toJsonText();
            upserts.emplace_back(rowId("s", peer), text);
            upserts.emplace_back(rowId("o", peer), text);
        }
        if (!upserts.empty()) {
            AdmissionCheck guard = [this] { return open(); };
            co_await m_store.commitGuarded(nameSpace(), std::move(upserts), {}, std::move(guard));
        }
        if (!open()) throw FeatureAdmissionCancelled();
        // Dropped only after the commit, so after a failure it goes on refusing. Nothing suspends
        // between this and adopt(), which leaves no moment where the old grant would count again.
        m_nativeRevocations.erase(revocation);
        // With true, leases of contacts the revocation does not match stay valid.
        adopt(std::move(snapshot), true);
    } catch (...) {
        fail();
        throw;
    }
}

void FindingPermissionRepository::close() {
    // A repeated close returns here and emits nothing.
    if (m_closed) return;
    m_closed = true;
    m_chain.close(kFindingPermissionsClosed);
    Q_EMIT changed();
}

}  // namespace ulvox::finding
