// FindingRingJournal: the rung device's durable memory of rings. For every
// contact that asked this device to ring it keeps one stored record of the
// latest ring or ring stop it admitted (StoredFindingRing), with the token
// of the native ring resource serving it and its outcome. It decides whether
// an incoming command is new work, a repetition answered from the record, or
// out of date, and holds the live ring works until the ring receiver and the
// ring operation release them.
//
// Every storage step runs on one chain, each one database transaction; the
// live test of an admission and the last admitted sequence of its scope are
// asked again after every read and after the write, so only the newest
// admission of a scope writes. A storage failure retires every live work
// and leaves the journal unavailable for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_ring_operation.h"
#include "ulvoxen_app/finding/ring/finding_ring_records.h"

namespace ulvox {
class FeatureStore;
}

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingRingJournalBounds = "Invalid finding ring journal bounds";
inline constexpr const char* kNotAFindingRingCommand = "Not a finding ring command";
inline constexpr const char* kFindingRingWorkFull = "Finding ring work full";
inline constexpr const char* kFindingRingJournalClosed = "Finding ring journal closed";

// The permission a contact rings under; two commands of one scope compete.
struct FindingRingScope {
    std::string grant;
    std::string key;
    std::string peer;
    std::uint32_t revision = 0;

    static FindingRingScope of(const LocalFindingPermission& permission);
    auto operator<=>(const FindingRingScope&) const = default;
};

class FindingRingJournal final : public QObject, public FindingRingJournalPort {
    Q_OBJECT

public:
    static constexpr std::size_t kWorkLimit = 1000;
    static constexpr std::size_t kWorkLimitPerPeer = 100;

    // ArgumentError kInvalidFindingRingJournalBounds unless the owner is 64
    // lowercase hexadecimal characters.
    FindingRingJournal(std::function<bool()> accountCurrent, FeatureStore& store, std::string owner,
                       std::function<std::string()> newToken = {});
    ~FindingRingJournal() override;

    std::string nameSpace() const { return kFindingRingJournalPrefix + m_owner; }
    bool available() const;

    // ArgumentError kNotAFindingRingCommand; StateError kFindingRingWorkFull;
    // FeatureAdmissionCancelled when refused or no longer current; the
    // format errors of a stored record (which also fail the journal).
    QCoro::Task<FindingRingAdmission> admit(std::shared_ptr<FindingPermissionLease> lease, FindingControl control,
                                            std::function<bool()> allowed);

    // FindingRingJournalPort
    const std::string& account() const override { return m_owner; }
    bool holds(const FindingRingWork& work) const override;
    bool bindRuntime(const std::shared_ptr<FindingRingWork>& work,
                     const std::shared_ptr<const FindingRingOperation>& owner) override;
    QCoro::Task<bool> complete(std::shared_ptr<FindingRingWork> work) override;
    QCoro::Task<bool> retire(std::shared_ptr<FindingRingWork> work) override;
    QCoro::Task<void> release(std::shared_ptr<FindingRingWork> work,
                              std::shared_ptr<const FindingRingOperation> owner) override;

    std::size_t liveCount() const { return m_works.size(); }
    std::set<std::shared_ptr<FindingRingWork>> works() const;
    std::shared_ptr<const FindingRingOperation> operationOf(const FindingRingWork& work) const;

    // Refuses every later step; owners close and await drained() before the
    // store goes.
    void close();
    bool closed() const { return m_closed; }
    SharedResult<void> drained() const { return m_chain.drained(); }

Q_SIGNALS:
    void changed();

private:
    struct Live {
        std::shared_ptr<FindingRingWork> work;
        std::weak_ptr<const FindingRingOperation> owner;
        bool bound = false;
    };
    struct Written;

    QCoro::Task<FindingRingAdmission> store(FindingPermission permission, FindingControl control,
                                            std::function<bool()> live);
    QCoro::Task<bool> update(std::shared_ptr<FindingRingWork> work, bool retirement);
    bool open() const;
    bool servesRing(const FindingRingScope& scope, const std::string& id) const;
    bool matchesLive(const StoredFindingRing& stored) const;
    std::size_t peerLoad(const std::string& peer) const;
    void fail();

    FeatureStore& m_store;
    std::string m_owner;
    std::function<bool()> m_accountCurrent;
    std::function<std::string()> m_newToken;
    std::map<const FindingRingWork*, Live> m_works;
    std::map<FindingRingScope, std::uint32_t> m_lastSequence;
    std::map<std::tuple<FindingRingScope, std::string>, std::uint32_t> m_stopSequence;
    std::size_t m_inFlight = 0;
    std::map<std::string, std::size_t> m_peerInFlight;
    OperationChain m_chain;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_healthy = true;
    bool m_closed = false;
};

}  // namespace ulvox::finding
