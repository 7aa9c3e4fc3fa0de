// The seeker's side of a proximity search. For each contact there is at
// most one FindingSeekerSession: it sends a "search" control carrying the
// contact's search ticket, renews it every 10 seconds with a higher
// sequence, and lives 20 seconds past the issue of the last sequence the
// contact acknowledged. An acknowledgement keeps this device visible to the
// contact (a Bluetooth finding role) and sends a probe over the direct link;
// the matching probe reply captures the Bluetooth signal of the link it came
// over, and that filtered signal is the session's reading. An ended session
// leaves a "stop" behind that is repeated every 10 seconds until delivered
// or 20 seconds old. One timer serves every session and stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_work_records.h"

namespace ulvox::finding {

inline constexpr const char* kInvalidFindingSeekerBounds = "Invalid finding seeker bounds";
inline constexpr const char* kNotAFindingSearchResponse = "Not a finding search response";
inline constexpr const char* kFindingSearchesFull = "Finding searches full";
inline constexpr const char* kFindingFeedbackStillOwned = "Finding feedback still owned";

enum class FindingSeekerEnd { local, denied, expired, revoked };

const char* findingSeekerEndName(FindingSeekerEnd end);

// The Bluetooth signal of the contact over one direct link.
class FindingSeekerSignal {
public:
    virtual ~FindingSeekerSignal() = default;
    // Takes a newer ingress of the same peer and link; false when it cannot.
    virtual bool renew(const MeshDirectIngress& ingress) = 0;
    virtual std::optional<FindingSignalReading> reading() = 0;
    virtual void close() = 0;
};

// A radio resource held for a session: the finding scan or the finding role.
class FindingSeekerRadio {
public:
    virtual ~FindingSeekerRadio() = default;
    virtual void close() = 0;
};

// What the client borrows from the transport. Openers answer none when
// there is no Bluetooth transport and fail when the radio refuses.
class FindingSeekerPorts {
public:
    virtual ~FindingSeekerPorts() = default;
    // The finding runtime still belongs to the current profile.
    virtual bool profileCurrent() = 0;
    virtual FindingAccessRevision accessRevision(const std::string& peer) = 0;
    virtual std::shared_ptr<FindingSeekerSignal> captureSignal(const FindingContactPort& port,
                                                               std::function<bool()> authorized) = 0;
    virtual std::shared_ptr<FindingSeekerRadio> openScan(std::function<bool()> condition) = 0;
    virtual std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort& port,
                                                         std::function<bool()> condition) = 0;
    // Calls `changed` after every change of the finding signals until the
    // answer is called.
    virtual std::function<void()> watchSignals(std::function<void()> changed) = 0;
};

class FindingSearchClient;

class FindingSeekerSession {
public:
    static constexpr std::chrono::seconds kLifetime{20};
    static constexpr std::chrono::seconds kRenewal{10};

    const FindingContactPort& port() const { return m_port; }
    const std::string& id() const { return m_id; }
    const std::string& grant() const { return m_grant; }
    std::uint32_t revision() const { return m_revision; }
    std::int64_t sequence() const { return m_sequence; }
    std::int64_t acknowledged() const { return m_acknowledged; }
    std::optional<FindingSeekerEnd> reason() const { return m_reason; }
    ProtocolTime opened() const { return m_opened; }
    ProtocolTime until() const { return m_until; }
    const std::optional<FindingControl>& pendingSearch() const { return m_pendingSearch; }
    const std::optional<FindingControl>& pendingProbe() const { return m_pendingProbe; }
    const std::optional<std::string>& probeToken() const { return m_probeToken; }
    bool holdsSignal() const { return m_signal != nullptr; }
    bool holdsRole() const { return m_role != nullptr; }
    bool holdsScan() const { return m_scan != nullptr; }
    const std::shared_ptr<FindingFeedbackWork>& feedbackWork() const { return m_feedback; }

    // False for good once false; the first false ends the session (expired
    // when the clock stands before its opening or at its deadline, revoked
    // when its check fails).
    bool current();
    // The filtered signal while current and holding a signal.
    std::optional<FindingSignalReading> reading();
    // Time left to the deadline while current, else zero.
    std::chrono::microseconds remaining();
    // The session's one ultra-wideband attempt; `release` runs when the
    // session stops.
    bool claimUwbAttempt(std::function<void()> release);
    bool uwbClaimed() const { return m_uwbClaimed; }

    // A control of this session at the given sequence (its own by default).
    FindingControl control(FindingMethod method, std::optional<std::string> challenge = std::nullopt,
                           std::optional<std::int64_t> sequence = std::nullopt) const;

private:
    friend class FindingSearchClient;
    // Lets a test stand a session at the end of its sequence space.
    friend class FindingSeekerTestAccess;
    FindingSeekerSession(FindingContactPort port, std::string id, std::string grant, std::uint32_t revision,
                         ProtocolClockFunction clock, std::function<bool()> allowed,
                         std::function<void(FindingSeekerEnd)> ended);

    FindingContactPort m_port;
    std::string m_id;
    std::string m_grant;
    std::uint32_t m_revision = 0;
    ProtocolClockFunction m_clock;
    std::function<bool()> m_allowed;
    std::function<void(FindingSeekerEnd)> m_endHook;
    ProtocolTime m_opened;
    ProtocolTime m_sequenceAt;
    ProtocolTime m_until;
    ProtocolTime m_nextRenew;
    std::int64_t m_sequence = 0;
    std::int64_t m_acknowledged = -1;
    std::optional<FindingControl> m_pendingSearch;
    std::optional<FindingControl> m_pendingProbe;
    std::optional<std::string> m_probeToken;
    std::shared_ptr<FindingSeekerSignal> m_signal;
    std::shared_ptr<FindingSeekerRadio> m_scan;
    std::shared_ptr<FindingSeekerRadio> m_role;
    std::shared_ptr<FindingFeedbackWork> m_feedback;
    std::optional<ProtocolTime> m_readingUntil;
    bool m_ended = false;
    bool m_uwbClaimed = false;
    std::function<void()> m_uwbRelease;
    std::optional<FindingSeekerEnd> m_reason;
};

class FindingSearchClient : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kMaximumSessions = 1000;
    static constexpr std::size_t kMaximumStops = 100;
    static constexpr std::chrono::seconds kStopLifetime{20};
    static constexpr std::chrono::seconds kStopRepeat{10};

    using SessionHook = std::function<void(const std::shared_ptr<FindingSeekerSession>&)>;

    // ArgumentError kInvalidFindingSeekerBounds unless the account is 64
    // lowercase hexadecimal characters.
    FindingSearchClient(FindingSeekerPorts& ports, TimerFactory& timers, ProtocolClockFunction clock,
                        std::string account, FindingErrorReporter& reporter,
                        std::function<std::string()> newToken = {});
    ~FindingSearchClient() override;
    FindingSearchClient(const FindingSearchClient&) = delete;
    FindingSearchClient& operator=(const FindingSearchClient&) = delete;

    // Called with every new session right after it is registered; its
    // failure is reported.
    void setSessionHook(SessionHook hook) { m_onSession = std::move(hook); }

    // FeatureAdmissionCancelled unless the profile, the port and canAdmit
    // hold; the format errors of a search control that cannot carry the
    // id, grant and revision; StateError kFindingSearchesFull at the limits;
    // the scan opener's failure. A running session of the contact stops
    // first.
    std::shared_ptr<FindingSeekerSession> start(FindingContactPort port, std::function<bool()> canAdmit,
                                                std::string grant, std::int64_t revision, std::string id);
    // Takes a "searchAck" or "probeReply"; true when it counted.
    // ArgumentError kNotAFindingSearchResponse for another method.
    bool receive(const FindingContactPort& port, const FindingControl& control);
    // Renews due sessions, drops dead stops, sends what is due, re-arms.
    void refresh();
    void stop(const std::shared_ptr<FindingSeekerSession>& session, FindingSeekerEnd reason = FindingSeekerEnd::local);
    // FeatureAdmissionCancelled unless the session is the contact's, current
    // and acknowledged; StateError kFindingFeedbackStillOwned while a native
    // output still holds its previous work.
    std::shared_ptr<FindingFeedbackWork> feedback(const std::shared_ptr<FindingSeekerSession>& session, bool haptic,
                                                  bool sound);

    // In the order they started.
    std::vector<std::shared_ptr<FindingSeekerSession>> sessions() const;
    std::shared_ptr<FindingSeekerSession> sessionOf(const std::string& peer) const;
    std::size_t pendingStops() const;
    std::size_t pendingStops(const std::string& peer) const;
    std::size_t sendsInFlight() const { return m_sending.size(); }
    // How often the timer woke the client.
    std::size_t wakeups() const { return m_wakeups; }
    bool timerArmed() const { return m_wake && m_wake->isActive(); }
    const std::string& account() const { return m_account; }

    // No session control is sent any more (every session stops); stops
    // still go out.
    void close();
    // Nothing is sent any more; waits for the sends in flight.
    QCoro::Task<void> dispose();

Q_SIGNALS:
    void changed();

private:
    struct Stop {
        FindingContactPort port;
        FindingControl control;
        ProtocolTime deadline;
        std::optional<ProtocolTime> lastSent;
    };

    bool stopLive(const Stop& stop, ProtocolTime now);
    void pump(const std::string& peer);
    QCoro::Task<void> send(std::string peer, FindingContactPort port, FindingControl control,
                           std::function<bool()> check, std::shared_ptr<Stop> stop,
                           std::shared_ptr<FindingSeekerSession> session);
    void arm();
    void wake();
    void report(std::exception_ptr error) noexcept;
    void closeLeases(FindingSeekerSession& session);

    FindingSeekerPorts& m_ports;
    TimerFactory& m_timers;
    ProtocolClockFunction m_clock;
    std::string m_account;
    FindingErrorReporter& m_reporter;
    std::function<std::string()> m_newToken;
    SessionHook m_onSession;
    // By peer, and the peers in the order their sessions started.
    std::map<std::string, std::shared_ptr<FindingSeekerSession>> m_sessions;
    std::vector<std::string> m_order;
    std::map<std::string, std::vector<std::shared_ptr<Stop>>> m_stops;
    std::map<std::string, std::uint64_t> m_sending;
    std::uint64_t m_sendNumber = 0;
    std::function<void()> m_unwatch;
    std::unique_ptr<Timer> m_wake;
    std::size_t m_wakeups = 0;
    bool m_closed = false;
    bool m_disposed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
