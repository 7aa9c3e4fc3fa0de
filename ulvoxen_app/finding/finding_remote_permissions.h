// FindingRemotePermissions: the latest permission every contact announced to
// this device, for one account, one feature record per contact under
// "finding_remote_v1:" and the account. Only newer revisions replace a
// record; two different announcements under one revision mark it
// conflicted until a higher revision comes; a changed fingerprint replaces
// it whatever its revision. A record is relied on only while its contact
// still stands under the fingerprint it came with and no write of it is
// under way or in doubt. Ringing and searching hold a
// RemoteFindingPermissionLease on a granting record, which ends when the
// record, the contact's access or the loaded generation changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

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

inline constexpr const char* kInvalidRemoteFindingCacheBounds = "Invalid remote finding cache bounds";
inline constexpr const char* kRemoteFindingCacheClosed = "Remote finding cache closed";
inline constexpr const char* kRemoteFindingCacheFull = "Remote finding cache full";
inline constexpr const char* kRemoteFindingAdmissionFull = "Remote finding admission full";
inline constexpr const char* kForeignRemoteFindingCache = "Foreign remote finding cache";
inline constexpr const char* kOnlyRemotePermissionsCached = "Only remote permission announcements are cached";

using RemotePermission = std::shared_ptr<const RemoteFindingPermission>;

class RemoteFindingPermissionLease {
public:
    RemoteFindingPermissionLease(RemotePermission permission, LatchedGate check)
        : m_permission(std::move(permission)), m_check(std::move(check)) {}

    const RemoteFindingPermission& permission() const { return *m_permission; }
    // False for good once false.
    bool current() const { return m_check(); }

private:
    RemotePermission m_permission;
    LatchedGate m_check;
};

class FindingRemotePermissions : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kLimit = 1000;
    static constexpr std::size_t kPerContactLimit = 100;
    static constexpr const char* kNamespacePrefix = "finding_remote_v1:";

    // ArgumentError kInvalidRemoteFindingCacheBounds unless the owner is 64
    // lowercase hexadecimal characters.
    FindingRemotePermissions(FindingContactDirectory& directory, std::function<bool()> accountCurrent,
                             std::string owner, FeatureStore& store);
    ~FindingRemotePermissions() override;

    std::string nameSpace() const { return kNamespacePrefix + m_owner; }
    // StateError kRemoteFindingCacheClosed when closed.
    SharedResult<void> ready();
    SharedResult<void> retry();
    bool available() const;
    std::map<std::string, RemotePermission> records() const { return m_records; }
    // The stored record of the contact, whatever its footing; none without.
    RemotePermission recordOf(const std::string& peer) const {
        const auto found = m_records.find(peer);
        return found == m_records.end() ? nullptr : found->second;
    }
    RemotePermission forPeer(const std::string& peer) const;
    std::shared_ptr<RemoteFindingPermissionLease> capture(const std::string& peer);

    // Completes when the announcement is stored or found old.
    // ArgumentError kOnlyRemotePermissionsCached, FormatError
    // kInvalidRemoteFindingBinding, StateError kRemoteFindingAdmissionFull
    // or kRemoteFindingCacheFull, FeatureAdmissionCancelled when the
    // account, the contact's access or its fingerprint changes meanwhile.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);

    // Owners close and await drained() before destroying the store.
    void close();
    bool closed() const { return m_closed; }
    SharedResult<void> drained() const { return m_chain.drained(); }
    std::size_t receivesInFlight() const { return m_inFlight; }

Q_SIGNALS:
    void changed();

private:
    QCoro::Task<void> load();
    QCoro::Task<void> store(FindingContactPort port, RemoteFindingPermission candidate, FindingAccessRevision access);
    SharedResult<void> startLoad();
    bool open() const;
    void fail();
    std::uint64_t writeCount(const std::string& peer) const;

    FeatureStore& m_store;
    std::string m_owner;
    std::function<bool()> m_accountCurrent;
    FindingContactDirectory& m_directory;
    std::map<std::string, RemotePermission> m_records;
    std::map<std::string, RemotePermission> m_writing;
    std::map<std::string, std::uint64_t> m_writes;
    std::size_t m_inFlight = 0;
    std::map<std::string, std::size_t> m_inFlightPerPeer;
    OperationChain m_chain;
    // Leases outlive the store only as refusals.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<SharedResult<void>> m_loading;
    std::uint64_t m_generation = 0;
    bool m_loaded = false;
    bool m_healthy = false;
    bool m_closed = false;
};

}  // namespace ulvox::finding
