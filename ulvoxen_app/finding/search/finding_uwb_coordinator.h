// Ultra-wideband ranging beside a proximity search. Every seeker session
// and every acknowledged incoming search may range once (a choice); the
// coordinator runs at most one ranging operation on the device. The seeker
// prepares its native session, sends the FiRa offer in a "uwbOffer", and
// starts ranging with the address in the contact's "uwbAnswer"; the target
// matches the offer to an accepted search, prepares and starts its own side
// and then answers. Either side ends with a "uwbStop" (never sent back in
// reply to one). An operation that has not started ranging 20 seconds after
// its reservation lapses; a prepared one renews its native session every 10
// seconds. A native session that cannot be released keeps the operation
// current, so no new one starts until `retryCleanup` succeeds.
//
// FindingUwbSignal is the per-sample tracker of one native ranging: it takes
// a distance only when it is well formed and in order, and retires itself on
// anything else.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_uwb.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingUwbAccount = "Invalid finding UWB account";
inline constexpr const char* kNotAFindingUwbControl = "Not a finding UWB control";
inline constexpr const char* kFindingUwbChoiceRetired = "Finding UWB choice retired";
inline constexpr const char* kFindingUwbReservationRetired = "Finding UWB reservation retired";
inline constexpr const char* kUnsupportedLocalFiraOffer = "Unsupported local FiRa offer";
inline constexpr const char* kUnsupportedLocalFiraAnswer = "Unsupported local FiRa answer";
inline constexpr const char* kFindingUwbParticipantStillOwned = "Finding UWB participant still owned";
inline constexpr const char* kFindingUwbParticipantStillActive = "Finding UWB participant still active";

struct FindingUwbCapability {
    FindingUwbFamily family = FindingUwbFamily::fira;
    bool supported = false;
    bool enabled = false;
};

// The local capability and the native UWB configuration revision it was
// read under.
struct FindingUwbLocal {
    FindingUwbCapability capability;
    std::int64_t revision = 0;
};

// The native ranging session of one UWB work.
class FindingUwbNative {
public:
    virtual ~FindingUwbNative() = default;
    virtual bool current() = 0;
    // The local FiRa parameters: the offer on the seeker, the answer on the
    // target.
    virtual SharedResult<Bytes> prepare() = 0;
    // The contact's encoded answer on the seeker, none on the target.
    virtual SharedResult<void> start(std::optional<Bytes> answer) = 0;
    virtual SharedResult<void> renew() = 0;
    virtual std::optional<FindingUwbReading> reading() = 0;
    // Called after every change of the session (a reading, its retirement).
    virtual void onChange(std::function<void()> listener) = 0;
    virtual void retire() = 0;
    // Whether the resource reports itself closed afterwards.
    virtual QCoro::Task<bool> close() = 0;
};

class FindingUwbPorts {
public:
    virtual ~FindingUwbPorts() = default;
    virtual bool profileCurrent() = 0;
    // None while the native host knows no UWB revision.
    virtual std::optional<FindingUwbLocal> localCapability() = 0;
    // The search receiver's live, accepted searches.
    virtual std::vector<std::shared_ptr<FindingSearchWork>> activeSearches() = 0;
    // None when refused.
    virtual std::shared_ptr<FindingUwbNative> reserveUwb(std::shared_ptr<FindingUwbWork> work,
                                                         std::optional<Bytes> offer,
                                                         std::optional<std::string> preciseBody) = 0;
    // The text the native side shows the searched-for user with a target
    // session.
    virtual std::optional<std::string> preciseBody(const FindingSearchWork& work) = 0;
};

class FindingUwbSignal {
public:
    static constexpr std::chrono::seconds kLifetime{20};

    FindingUwbSignal(std::function<bool()> live, ProtocolClockFunction clock);

    // Whether the sample was taken; a sample at the time of the last one is
    // ignored, any other refused sample retires the signal.
    bool observe(ProtocolTime at, double distanceMeters);
    std::optional<double> reading();
    bool current();
    void retire();
    bool retired() const { return m_retired; }

private:
    std::function<bool()> m_live;
    ProtocolClockFunction m_clock;
    ProtocolTime m_opened;
    std::optional<ProtocolTime> m_lastAt;
    std::optional<double> m_lastDistance;
    bool m_retired = false;
};

class FindingUwbCoordinator : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds kStartWindow{20};
    static constexpr std::chrono::seconds kRenewal{10};
    static constexpr std::chrono::seconds kStopLifetime{20};

    // ArgumentError kInvalidFindingUwbAccount.
    FindingUwbCoordinator(FindingUwbPorts& ports, FindingSearchClient& client, ProtocolClockFunction clock,
                          std::string account, FindingErrorReporter& reporter);
    ~FindingUwbCoordinator() override;
    FindingUwbCoordinator(const FindingUwbCoordinator&) = delete;
    FindingUwbCoordinator& operator=(const FindingUwbCoordinator&) = delete;

    // The search client's session hook.
    void admitSource(const std::shared_ptr<FindingSeekerSession>& session);
    // The search receiver's target hook.
    void admitTarget(const std::shared_ptr<FindingSearchWork>& work, const FindingContactPort& port);
    void maintain();
    // ArgumentError kNotAFindingUwbControl.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    std::optional<FindingUwbReading> reading(const std::shared_ptr<FindingSeekerSession>& session);
    // StateError kFindingUwbParticipantStillActive while the current
    // operation is not blocked.
    SharedResult<void> retryCleanup();
    SharedResult<void> retrySessionCleanup(const std::shared_ptr<FindingSeekerSession>& session);
    bool blocked() const;

    // Whether an operation is current, and its state.
    bool operating() const { return m_operation != nullptr; }
    bool ranging() const;
    std::optional<std::uint32_t> operationSequence() const;
    // Refuses everything and waits for the tasks in flight.
    QCoro::Task<void> close();

Q_SIGNALS:
    void changed();

private:
    struct Choice;
    struct Operation;

    std::optional<FindingUwbLocal> local();
    bool choiceCurrent(const std::shared_ptr<Choice>& choice);
    bool live(const std::shared_ptr<Operation>& operation);
    std::shared_ptr<Operation> reserve(const std::shared_ptr<Choice>& choice, std::uint32_t sequence);
    std::shared_ptr<FindingUwbNative> native(const std::shared_ptr<Operation>& operation, std::optional<Bytes> offer);
    FindingControl control(const Operation& operation, FindingMethod method, std::optional<Bytes> parameters) const;
    bool matches(const Operation& operation, const FindingContactPort& port, const FindingControl& control) const;
    void failed(const std::shared_ptr<Operation>& operation, std::exception_ptr error);
    void retireChoice(const std::shared_ptr<Choice>& choice);
    void retire(const std::shared_ptr<Operation>& operation, bool remote = false);
    SharedResult<void> closeOperation(const std::shared_ptr<Operation>& operation);
    QCoro::Task<void> closeRun(std::shared_ptr<Operation> operation);
    void startSource(const std::shared_ptr<Choice>& choice, const std::shared_ptr<FindingSeekerSession>& session);
    QCoro::Task<void> sourceStart(std::shared_ptr<Operation> operation);
    QCoro::Task<void> targetStart(std::shared_ptr<Operation> operation, Bytes offer);
    QCoro::Task<void> answerStart(std::shared_ptr<Operation> operation, Bytes answer);
    QCoro::Task<void> renewRun(std::shared_ptr<Operation> operation);
    QCoro::Task<void> stopRun(std::shared_ptr<Operation> operation, FindingControl stop,
                              std::function<bool()> test);
    void prune();
    void report(std::exception_ptr error) noexcept;
    void announce();

    FindingUwbPorts& m_ports;
    FindingSearchClient& m_client;
    ProtocolClockFunction m_clock;
    std::string m_account;
    FindingErrorReporter& m_reporter;
    std::vector<std::pair<std::weak_ptr<FindingSeekerSession>, std::shared_ptr<Choice>>> m_sources;
    std::vector<std::pair<std::weak_ptr<FindingSearchWork>, std::shared_ptr<Choice>>> m_targets;
    std::shared_ptr<Operation> m_operation;
    QMetaObject::Connection m_source;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
