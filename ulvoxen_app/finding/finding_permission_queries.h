// Permission queries, both ways. On the asking side FindingPermissionQueries
// keeps one query per contact: a "query" control with a fresh identifier,
// current for 20 seconds while the contact's port, access and the caller's
// check hold; it sends one query per contact at a time and matches the
// contact's "status" answer to it (a repeated identical answer is fine, a
// contradicting one ends the query). On the answering side
// FindingPermissionResponder answers every incoming query once, from the
// local permissions, within 20 seconds of its receipt and only while the
// permission it read is still the one held; a granting answer carries a
// search ticket from the challenge provider.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"

namespace ulvox::finding {

inline constexpr const char* kNotAFindingStatus = "Not a finding status";
inline constexpr const char* kNotAFindingQuery = "Not a finding query";
inline constexpr const char* kFindingQueriesFull = "Finding queries full";
inline constexpr const char* kFindingResponsesFull = "Finding responses full";

// Where finding's errors that no caller waits for go.
class FindingErrorReporter {
public:
    virtual ~FindingErrorReporter() = default;
    // Must not throw.
    virtual void report(std::exception_ptr error) noexcept = 0;
};

// The challenge of a granting answer: the search receiver issues a search
// ticket for the permission's scope and gives its token, or none.
class FindingChallengeProvider {
public:
    virtual ~FindingChallengeProvider() = default;
    virtual std::optional<std::string> challenge(const FindingContactPort& port, const FindingControl& query,
                                                 const LocalFindingPermission& permission) = 0;
};

// The name under which this device shows itself to a contact, or none.
class FindingBeaconNameProvider {
public:
    virtual ~FindingBeaconNameProvider() = default;
    virtual std::optional<std::string> beaconName(const FindingContactPort& port) = 0;
};

class FindingPermissionQuery {
public:
    static constexpr std::chrono::seconds kLifetime{20};

    const FindingContactPort& port() const { return m_port; }
    const FindingControl& control() const { return m_control; }
    // False for good once false (a failing check counts as false).
    bool current();
    // The answer while the query is current.
    std::optional<FindingControl> answer();
    bool sent() const { return m_sent; }
    // Used up: no longer current.
    void retire() { m_retired = true; }

private:
    friend class FindingPermissionQueries;
    FindingPermissionQuery(FindingContactPort port, FindingControl control, std::function<bool()> check)
        : m_port(std::move(port)), m_control(std::move(control)), m_check(std::move(check)) {}

    FindingContactPort m_port;
    FindingControl m_control;
    std::function<bool()> m_check;
    std::optional<FindingControl> m_answer;
    bool m_retired = false;
    bool m_sent = false;
};

class FindingPermissionQueries : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kLimit = 1000;

    FindingPermissionQueries(FindingContactDirectory& directory, std::function<bool()> current,
                             ProtocolClockFunction clock, FindingErrorReporter& reporter,
                             std::function<std::string()> newToken = {});
    ~FindingPermissionQueries() override;

    // FeatureAdmissionCancelled when closed or a check fails; StateError
    // kFindingQueriesFull for a 1001st contact. Retires the contact's
    // earlier query; the new one goes out once no send for the contact is
    // in flight.
    std::shared_ptr<FindingPermissionQuery> start(FindingContactPort port, std::function<bool()> check);
    void refresh();
    // Whether the status answered the contact's current query (a new answer
    // or a repetition). ArgumentError kNotAFindingStatus for another method.
    bool receive(const FindingContactPort& port, const FindingControl& status);
    std::shared_ptr<FindingPermissionQuery> queryOf(const std::string& peer) const;
    std::size_t sendsInFlight() const { return m_sends.size(); }

    // Refuses new queries and waits for the sends in flight.
    QCoro::Task<void> close();

Q_SIGNALS:
    void changed();

private:
    void pump(const std::string& peer);
    QCoro::Task<void> send(std::string peer, std::shared_ptr<FindingPermissionQuery> query, std::uint64_t number);

    FindingContactDirectory& m_directory;
    std::function<bool()> m_current;
    ProtocolClockFunction m_clock;
    FindingErrorReporter& m_reporter;
    std::function<std::string()> m_newToken;
    std::map<std::string, std::shared_ptr<FindingPermissionQuery>> m_queries;
    std::map<std::string, std::uint64_t> m_sends;
    std::uint64_t m_sendNumber = 0;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

class FindingPermissionResponder {
public:
    static constexpr std::size_t kLimit = 1000;
    static constexpr std::size_t kPerContactLimit = 100;
    static constexpr std::chrono::seconds kLifetime{20};

    // Either provider may be absent: no name of its own, no challenge.
    FindingPermissionResponder(FindingBeaconNameProvider* names, FindingChallengeProvider* challenges,
                               ProtocolClockFunction clock, FindingErrorReporter& reporter,
                               FindingPermissionRepository& repository);
    ~FindingPermissionResponder();
    FindingPermissionResponder(const FindingPermissionResponder&) = delete;
    FindingPermissionResponder& operator=(const FindingPermissionResponder&) = delete;

    // Completes once the answer is prepared; it is sent in a later step.
    // ArgumentError kNotAFindingQuery; FeatureAdmissionCancelled when closed,
    // the port is not allowed or the response lapsed before it was
    // prepared; StateError kFindingResponsesFull at the limits.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl query);
    std::size_t pending() const { return m_pending.size(); }

    // Refuses new queries and waits for the answers in flight.
    QCoro::Task<void> close();

private:
    using Key = std::tuple<std::string, std::string, std::string>;

    QCoro::Task<void> answer(Key key, FindingContactPort port, FindingControl status,
                             std::function<bool()> sendingCheck);
    std::optional<std::string> nameFor(const FindingContactPort& port, const LocalFindingPermission& permission);
    void release(const Key& key);

    FindingBeaconNameProvider* m_names;
    FindingChallengeProvider* m_challenges;
    ProtocolClockFunction m_clock;
    FindingErrorReporter& m_reporter;
    FindingPermissionRepository& m_repository;
    std::map<Key, int> m_pending;
    std::map<std::string, std::size_t> m_perContact;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
