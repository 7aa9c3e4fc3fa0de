// The target's side of a proximity search. A contact that this device lets
// find it, and that holds a search ticket from its permission answer, sends
// "search" controls; the receiver checks each against the local permission
// and the ticket, keeps one search state per seeking contact, and runs one
// operation per admitted search lease: it holds the native search resource
// and a Bluetooth finding role, renews the native search for every new
// sequence and acknowledges it with a "searchAck", answers probes over a
// direct Bluetooth link with a "probeReply", and hands every new search to
// the ultra-wideband coordinator as a ranging target. A "stop" retires the
// matching search at once. The newest search of a contact wins.
//
// Everything a contact can make it hold is bounded: receives in flight,
// peers, retained searchers, held operations and replies in flight, each
// 1000 in all and 100 per contact where it applies.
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
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/finding/finding_search_state.h"
#include "ulvox_protocol/finding/finding_search_tickets.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/finding/finding_directory.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/search/finding_search_client.h"

namespace ulvox::finding {

inline constexpr const char* kNotAFindingSearchRequest = "Not a finding search request";
inline constexpr const char* kFindingSearchAdmissionsFull = "Finding search admissions full";
inline constexpr const char* kFindingSearchPeersFull = "Finding search peers full";
inline constexpr const char* kFindingSearchWorkFull = "Finding search work full";
inline constexpr const char* kFindingIndicationReleaseUnconfirmed = "Finding indication release unconfirmed";
inline constexpr const char* kFindingSearchCleanupRemainsOwned = "Finding search cleanup remains owned";
inline constexpr const char* kFindingSearchUnavailable = "Finding search unavailable";
inline constexpr const char* kFindingSearchProfileUnavailable = "Finding search profile unavailable";

// The native search resource of one search work.
class FindingSearchNative {
public:
    virtual ~FindingSearchNative() = default;
    virtual bool current() = 0;
    virtual SharedResult<void> prepare() = 0;
    virtual SharedResult<void> renew() = 0;
    // The fence: never waits.
    virtual void retire() = 0;
    // Whether the native side confirmed the release.
    virtual QCoro::Task<bool> close() = 0;
};

// What the receiver borrows from the runtime, the native host and the
// transport.
class FindingSearchReceiverPorts {
public:
    virtual ~FindingSearchReceiverPorts() = default;
    // The profile ownership handle still holds its owner.
    virtual bool ownershipHeld() = 0;
    // The runtime is current and the native host is available and can search.
    virtual bool canSearch() = 0;
    // May fail; a failure reads as a refusal.
    virtual FindingAccessRevision accessRevision(const std::string& peer) = 0;
    // `ended` runs when the native side ends the search. Fails when refused.
    virtual std::shared_ptr<FindingSearchNative> reserveSearch(std::shared_ptr<FindingSearchWork> work,
                                                               std::function<void()> ended) = 0;
    // The Bluetooth finding role for the seeker, held while `held` holds;
    // none without Bluetooth.
    virtual std::shared_ptr<FindingSeekerRadio> openRole(const FindingContactPort& port,
                                                         std::function<bool()> held) = 0;
};

class FindingSearchReceiver : public QObject, public FindingChallengeProvider {
    Q_OBJECT

public:
    static constexpr std::size_t kLimit = 1000;
    static constexpr std::size_t kPerContactLimit = 100;

    using TargetHook = std::function<void(const std::shared_ptr<FindingSearchWork>&, const FindingContactPort&)>;

    // StateError kFindingSearchProfileUnavailable unless the ownership holds.
    FindingSearchReceiver(FindingSearchReceiverPorts& ports, FindingPermissionRepository& repository,
                          ProtocolClockFunction clock, FindingErrorReporter& reporter,
                          std::function<std::string()> newToken = {});
    ~FindingSearchReceiver() override;
    FindingSearchReceiver(const FindingSearchReceiver&) = delete;
    FindingSearchReceiver& operator=(const FindingSearchReceiver&) = delete;

    // The ultra-wideband coordinator's admission of a ranging target; its
    // failure is reported.
    void setTargetHook(TargetHook hook) { m_onTarget = std::move(hook); }

    // ArgumentError kNotAFindingSearchRequest; FeatureAdmissionCancelled
    // when closed, without ownership or for a port not allowed; StateError
    // kFindingSearchAdmissionsFull, kFindingSearchPeersFull,
    // kFindingSearchWorkFull; the native reservation's failures.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    void maintain();
    // StateError kFindingSearchCleanupRemainsOwned when an operation is
    // still held that may not run.
    QCoro::Task<void> retryCleanup();

    // The challenge of a granting permission answer: a ticket token.
    // ArgumentError kNotAFindingQuery for another method.
    std::optional<std::string> challenge(const FindingContactPort& port, const FindingControl& query,
                                         const LocalFindingPermission& permission) override;
    std::optional<std::string> issueTicket(const FindingContactPort& port, const FindingControl& query,
                                           const LocalFindingPermission& permission) {
        return challenge(port, query, permission);
    }

    // The works of live operations whose lease is current and accepted.
    std::vector<std::shared_ptr<FindingSearchWork>> activeSearches();
    std::size_t heldOperations() const { return m_held.size(); }
    std::size_t peerCount() const { return m_peers.size(); }
    std::size_t repliesInFlight() const { return m_replies.size(); }
    std::size_t receivesInFlight() const { return m_receiving; }
    std::size_t cleanupCount() const { return m_cleanup.size(); }
    FindingSearchTickets& tickets() { return m_tickets; }

    // Refuses everything from now on and waits for the work in flight.
    QCoro::Task<void> close();
    bool closed() const { return m_closed; }

Q_SIGNALS:
    void changed();

private:
    struct Peer;
    struct Operation;
    using ReplyKey = std::tuple<std::string, std::string, std::string, std::string, std::uint32_t, std::uint32_t,
                                std::optional<bool>, std::optional<std::string>>;

    FindingSearchScope scopeOf(const std::string& peer, const LocalFindingPermission& permission);
    std::string accessStamp(const std::string& peer);
    bool peerAllowed(const std::weak_ptr<Peer>& peer);
    bool live(const Operation& operation);
    std::shared_ptr<Peer> takePeer(const FindingContactPort& port, const FindingPermission& permission);
    std::size_t retainedSearchers();
    std::size_t heldFor(const std::string& peer) const;
    void queue(const std::shared_ptr<Operation>& operation);
    QCoro::Task<void> pump(std::shared_ptr<Operation> operation);
    SharedResult<void> retire(const std::shared_ptr<Operation>& operation);
    QCoro::Task<void> finishRetirement(std::shared_ptr<Operation> operation);
    void retireTracked(const std::shared_ptr<Operation>& operation);
    void reply(const FindingContactPort& port, const FindingControl& answered, std::optional<bool> state,
               std::function<bool()> current);
    QCoro::Task<void> sendReply(ReplyKey key, FindingContactPort port, FindingControl reply,
                                std::function<bool()> live);
    void track(const char* label, std::function<QCoro::Task<void>()> make);
    void report(std::exception_ptr error) noexcept;
    void busyEnded();

    FindingSearchReceiverPorts& m_ports;
    FindingPermissionRepository& m_repository;
    ProtocolClockFunction m_clock;
    FindingErrorReporter& m_reporter;
    std::function<std::string()> m_newToken;
    TargetHook m_onTarget;
    FindingSearchTickets m_tickets;
    std::map<std::string, std::shared_ptr<Peer>> m_peers;
    std::vector<std::shared_ptr<Operation>> m_held;
    std::vector<std::shared_ptr<Operation>> m_cleanup;
    std::map<std::string, std::size_t> m_receivingPer;
    std::size_t m_receiving = 0;
    std::set<ReplyKey> m_replies;
    std::map<std::string, std::size_t> m_repliesPer;
    std::size_t m_tracked = 0;
    std::optional<SharedResult<void>> m_idle;
    std::uint64_t m_denials = 0;
    bool m_closed = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_work;
};

}  // namespace ulvox::finding
