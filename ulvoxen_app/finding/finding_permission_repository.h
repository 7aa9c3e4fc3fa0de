// FindingPermissionRepository: the permissions this device gives its
// contacts, for one account. Each contact has a stored permission ("s:" row)
// and, until the contact has been told of its latest change, the same text
// as an outstanding announcement ("o:" row), both in the feature records
// under "finding_local_v1:" and the account. Loading revokes every grant
// whose contact no longer stands under the fingerprint it was given to.
//
// Every question of incoming finding work is answered here: whether a
// contact with a fingerprint is allowed right now (`allows`), and for work
// that lasts, a FindingPermissionLease that stops being current as soon as
// that answer could have changed. All storage steps run one at a time on
// one operation chain; memory changes only after the store took a change.
// Held permissions are shared objects: a lease compares the very object it
// captured, so a re-grant or a reload ends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/latched_gate.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvoxen_app/finding/finding_directory.h"

namespace ulvox {
class FeatureStore;
}

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingPermissionOwner = "Invalid finding permission owner";
inline constexpr const char* kInvalidFindingContact = "Invalid finding contact";
inline constexpr const char* kFindingPermissionsClosed = "Finding permissions closed";
inline constexpr const char* kFindingWithdrawalCapacityExhausted = "Finding withdrawal capacity exhausted";
inline constexpr const char* kForeignFindingPermissionRecord = "Foreign finding permission record";
inline constexpr const char* kUnboundFindingAnnouncement = "Unbound finding announcement";

using FindingPermission = std::shared_ptr<const LocalFindingPermission>;
using FindingAdmission = std::function<bool()>;

class FindingPermissionLease {
public:
    FindingPermissionLease(FindingPermission permission, LatchedGate check)
        : m_permission(std::move(permission)), m_check(std::move(check)) {}

    const LocalFindingPermission& permission() const { return *m_permission; }
    const FindingPermission& held() const { return m_permission; }
    // False for good once false.
    bool current() const { return m_check(); }

private:
    FindingPermission m_permission;
    LatchedGate m_check;
};

class FindingPermissionRepository : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kRevocationLimit = 1000;
    static constexpr std::size_t kRevocationsPerKey = 100;
    static constexpr const char* kNamespacePrefix = "finding_local_v1:";

    // ArgumentError kInvalidFindingPermissionOwner unless the owner is 64
    // lowercase hexadecimal characters. Starts empty and not loaded.
    FindingPermissionRepository(FindingContactDirectory& directory, FindingAdmission accountCurrent, std::string owner,
                                FeatureStore& store, std::function<std::string()> newGrant = {});
    ~FindingPermissionRepository() override;

    const std::string& owner() const { return m_owner; }
    std::string nameSpace() const { return kNamespacePrefix + m_owner; }

    // Completes once loaded; StateError kFindingPermissionsClosed when
    // closed. Callers share one load.
    SharedResult<void> ready();
    bool available() const;
    std::map<std::string, FindingPermission> records() const { return m_records; }
    FindingPermission permissionOf(const std::string& peer) const;
    bool allows(const std::string& peer, const std::string& fingerprint) const;
    // None unless the contact is allowed now.
    std::shared_ptr<FindingPermissionLease> capture(const std::string& peer);

    // Grants or revokes; the latest call for a contact wins. With `original`,
    // only while the stored permission is still that grant. The stored
    // permission, or none when there was nothing to revoke.
    // ArgumentError kInvalidFindingContact; FeatureAdmissionCancelled when
    // the grant's conditions fail or a newer call overtook this one.
    QCoro::Task<std::optional<FindingPermission>> setAllowed(std::string peer, bool allowed, FindingAdmission check,
                                                             std::optional<LocalFindingPermission> original = {});
    QCoro::Task<std::optional<FindingPermission>> withdraw(LocalFindingPermission permission);
    bool sameGrant(const LocalFindingPermission& original) const;

    // The outstanding announcements whose contact still stands under their
    // fingerprint and that no native withdrawal matches.
    std::vector<FindingPermission> pendingAnnouncements() const;
    // Whether the announcement was still outstanding and is now settled.
    QCoro::Task<bool> markAnnounced(FindingPermission permission);
    // FormatError kForeignNativeFindingWithdrawal for another account;
    // StateError kFindingWithdrawalCapacityExhausted beyond the limits,
    // which leaves the repository unavailable until a retry.
    QCoro::Task<void> withdrawNative(FindingNativeRevocation revocation);
    // Loads again (or joins the load in flight); StateError
    // kFindingPermissionsClosed when closed.
    SharedResult<void> retry();

    // Owners close and await drained() before destroying the store.
    void close();
    bool closed() const { return m_closed; }
    // Completes when every storage step queued so far has ended.
    SharedResult<void> drained() const { return m_chain.drained(); }
    std::size_t nativeRevocationCount() const { return m_nativeRevocations.size(); }
    bool revoking(const std::string& peer) const { return m_revoking.contains(peer); }

Q_SIGNALS:
    void changed();

private:
    using Permissions = std::map<std::string, FindingPermission>;
    struct Snapshot {
        Permissions stored;
        Permissions pending;
    };

    QCoro::Task<void> load();
    QCoro::Task<Snapshot> readSnapshot();
    using WriteCheck = std::function<bool(bool foreground)>;
    QCoro::Task<std::optional<FindingPermission>> write(std::string peer, bool allowed,
                                                        std::optional<std::string> fingerprint, WriteCheck check);
    QCoro::Task<bool> announce(FindingPermission permission);
    QCoro::Task<void> applyNative(FindingNativeRevocation revocation);
    SharedResult<void> startLoad();
    void adopt(Snapshot snapshot, bool preserveUnchanged);
    void fail();
    bool open() const;
    bool nativelyRevoked(const LocalFindingPermission& permission) const;
    std::optional<std::string> standing(const std::string& peer) const;
    std::string rowId(const char* prefix, const std::string& peer) const;

    FeatureStore& m_store;
    std::string m_owner;
    FindingAdmission m_accountCurrent;
    FindingContactDirectory& m_directory;
    std::function<std::string()> m_newGrant;
    Permissions m_records;
    Permissions m_pending;
    std::set<std::string> m_revoking;
    std::map<std::string, std::uint64_t> m_counters;
    std::set<FindingNativeRevocation> m_nativeRevocations;
    OperationChain m_chain;
    // Leases outlive the store only as refusals.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<SharedResult<void>> m_loading;
    bool m_loaded = false;
    bool m_healthy = false;
    bool m_closed = false;
};

}  // namespace ulvox::finding
