// GatheringExchange: one secure session between two devices over one
// direct Bluetooth or LAN mesh link, carried inside the gathering link
// frames, that lives at most 120 seconds. Three kinds run over it:
// - a joining exchange (a scanned code): the joining side sends its signed
//   arrival intent, the host admits it when it owns the group (or holds it
//   for the owner's delegation) and sends the signed grant, which the
//   joining side installs;
// - a resume: two members on the same route epoch meet again and remember
//   each other as a gathering edge;
// - a recovery: the owner hands a member on an earlier epoch the grant of
//   the current one.
//
// Every step runs on a queued call and is awaited by the close; the close
// happens once (after success, on any failure, with the session, after 120
// seconds, with its offer or with all gatherings), and the exchange's
// session id is retired with it. What the exchange reads of the transport,
// and what it tells it, passes through the narrow Host.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"

class QObject;

namespace ulvox {

class FrameLink;
class GatheringAdmissionChallenge;
class GatheringArrivalIntent;
class GatheringSessionPurpose;
class MeshRouter;
class PrivateGroupEngine;
class SecureSession;
class SecureSessionFrame;
class TaskOwner;
class Timer;
class TimerFactory;
struct ReceivedSessionPacket;
enum class SessionState;

namespace transport {

class GatheringOffer;
class MeshPairingLink;

inline constexpr const char* kGatheringExchangeEnded = "Gathering exchange ended";

// The kinds of one gathering exchange: a scanned code, a resume of a
// route, or the owner's recovery of a member on an earlier epoch.
enum class GatheringExchangeKind { join, resume, recovery };

class GatheringExchange : public std::enable_shared_from_this<GatheringExchange> {
public:
    static constexpr std::chrono::seconds kLifetime{120};
    // Each link frame of the session lives this long on the mesh.
    static constexpr std::chrono::seconds kFrameLifetime{20};

    // What the exchange reads of the transport and tells it.
    class Host {
    public:
        virtual ~Host();
        virtual MeshRouter* mesh() const = 0;
        virtual std::shared_ptr<PrivateGroupEngine> engine() const = 0;
        virtual TimerFactory& timers() const = 0;
        virtual ProtocolTime now() const = 0;
        // Owns the exchange's steps and its close.
        virtual TaskOwner& tasks() = 0;
        virtual void bumpRevision() = 0;
        virtual void signalRetirement() = 0;
        // A member became reachable: remember the edge.
        virtual void rememberPeer(GatheringExchange& exchange) = 0;
        // This side sent a recovery grant of the group to the peer.
        virtual void holdRecovery(const std::string& group, const std::string& peerId) = 0;
        // An arrival waits for the owner: the delegations move on.
        virtual void advanceDelegations() = 0;
        // The arriving device signed the owner's challenge: the organizer
        // finishes the delegation.
        virtual QCoro::Task<void> confirmDelegation(std::shared_ptr<GatheringExchange> exchange,
                                                    std::shared_ptr<const GatheringAdmissionChallenge> challenge,
                                                    std::string signature) = 0;
        // The close finished: unregister, retire the session id and free
        // the pairing slot.
        virtual void exchangeEnded(GatheringExchange& exchange) = 0;
        virtual void warn(const std::string& text) = 0;
    };

    struct Setup {
        GatheringExchangeKind kind = GatheringExchangeKind::join;
        MeshPeer peer;
        MeshDirectEgress path;
        std::string sessionId;
        std::string group;
        std::shared_ptr<GatheringSessionPurpose> purpose;
        // The host's offer of a joining exchange; none on the joining side.
        std::shared_ptr<GatheringOffer> offer;
        // The route epoch of a resume or recovery.
        std::optional<GatheringEpoch> membership;
        std::optional<std::string> selector;
        bool resumeInitiator = false;
        std::shared_ptr<PrivateGroupEngine> engine;
        std::shared_ptr<const MeshIdentity> discovery;
        // The admission check; the exchange is current only while it holds.
        std::function<bool()> allowed;
        // Builds the session over the exchange's link.
        std::function<std::shared_ptr<SecureSession>(FrameLink& link)> makeSession;
    };

    GatheringExchange(Host& host, Setup setup);
    ~GatheringExchange();
    GatheringExchange(const GatheringExchange&) = delete;
    GatheringExchange& operator=(const GatheringExchange&) = delete;

    // Builds the session, arms the 120-second deadline, listens to the
    // session and starts it.
    void start();

    GatheringExchangeKind kind() const { return m_setup.kind; }
    bool routeExchange() const { return m_setup.kind != GatheringExchangeKind::join; }
    const std::string& sessionId() const { return m_setup.sessionId; }
    const std::string& group() const { return m_setup.group; }
    const MeshPeer& peer() const { return m_setup.peer; }
    const MeshDirectEgress& path() const { return m_setup.path; }
    const std::shared_ptr<GatheringOffer>& offer() const { return m_setup.offer; }
    const std::optional<std::string>& selector() const { return m_setup.selector; }
    const std::optional<GatheringEpoch>& membership() const { return m_setup.membership; }
    bool resumeInitiator() const { return m_setup.resumeInitiator; }
    const std::shared_ptr<PrivateGroupEngine>& engine() const { return m_setup.engine; }
    const std::shared_ptr<GatheringSessionPurpose>& purpose() const { return m_setup.purpose; }
    const std::shared_ptr<SecureSession>& session() const { return m_session; }

    // Not closing and the session purpose is current.
    bool current() const;
    bool closing() const { return m_closing.has_value(); }
    bool closeFailed() const { return m_closeFailed; }
    bool awaitingApproval() const { return m_awaitingApproval; }
    bool awaitingDelegation() const { return m_awaitingDelegation; }
    // The group this exchange joined; GroupAdmissionCancelled or the
    // failure of a step otherwise.
    const SharedResult<GroupRecord>& joined() const { return m_joined; }
    // Fired when closing starts.
    const SharedResult<void>& ended() const { return m_ended; }
    const std::shared_ptr<const GatheringArrivalIntent>& intent() const { return m_intent; }
    const std::shared_ptr<const GatheringAdmissionChallenge>& challenge() const { return m_challenge; }
    void holdChallenge(std::shared_ptr<const GatheringAdmissionChallenge> challenge);
    // A delegation request is being written; none again before the retry time.
    bool delegating() const { return m_delegating; }
    void setDelegating(bool delegating) { m_delegating = delegating; }
    const std::optional<ProtocolTime>& delegationRetryAt() const { return m_delegationRetryAt; }
    void setDelegationRetryAt(ProtocolTime at) { m_delegationRetryAt = at; }
    // The owner's grant of a delegated arrival goes on to the arriving
    // device, which becomes an edge; the exchange then closes.
    QCoro::Task<void> forwardGrant(Bytes grant, std::function<bool()> check);

    // A session frame that came over the exchange's link.
    void deliver(const SecureSessionFrame& frame);
    // The host user's consent to a waiting arrival; GroupAdmissionCancelled
    // unless it waits and is current.
    SharedResult<void> accept();
    // Once; the same result on every call.
    SharedResult<void> close();
    // Closes without waiting; a failure is logged.
    void closeInBackground();

    // One step on a queued call, awaited by the close; a failure ends the
    // exchange.
    void run(std::function<QCoro::Task<void>()> step);
    // An arrival control message inside the session.
    QCoro::Task<void> sendArrivalControl(GatheringArrivalControl::Kind kind, Value value);

private:
    QCoro::Task<void> write(Bytes frame);
    QCoro::Task<void> onState(SessionState state);
    QCoro::Task<void> onPacket(ReceivedSessionPacket packet);
    QCoro::Task<void> onArrivalControl(GatheringArrivalControl control, std::function<bool()> stepCurrent);
    QCoro::Task<void> admitArrival(std::shared_ptr<const GatheringArrivalIntent> intent);
    void failed(std::exception_ptr error);
    static QCoro::Task<void> runStep(std::weak_ptr<GatheringExchange> weak, std::function<QCoro::Task<void>()> step,
                                     SharedResult<void> done, CancellationToken token);
    static QCoro::Task<void> consentStep(std::shared_ptr<GatheringExchange> self, SharedResult<void> consent);
    static QCoro::Task<void> finishClose(std::shared_ptr<GatheringExchange> self);

    Host& m_host;
    Setup m_setup;
    std::shared_ptr<MeshPairingLink> m_link;
    std::shared_ptr<SecureSession> m_session;
    std::unique_ptr<QObject> m_subscriptions;
    std::unique_ptr<Timer> m_deadline;
    SharedResult<GroupRecord> m_joined;
    SharedResult<void> m_ended;
    // Cancelled by the close: a frame still on its way to the peer then
    // ends with the exchange instead of holding its close until the radio
    // gives the write up.
    CancellationSource m_closeWrites;
    std::vector<SharedResult<void>> m_work;
    std::optional<SharedResult<void>> m_closing;
    bool m_closeFailed = false;
    bool m_backgroundClose = false;
    std::optional<std::int64_t> m_grantUntilMs;
    std::shared_ptr<const GatheringArrivalIntent> m_intent;
    std::shared_ptr<const GatheringAdmissionChallenge> m_challenge;
    bool m_awaitingApproval = false;
    bool m_awaitingDelegation = false;
    bool m_delegating = false;
    std::optional<ProtocolTime> m_delegationRetryAt;
};

// The joining side's hold on its exchange: the group it joins, and leaving
// (the same as a declined arrival: the exchange closes).
class GatheringParticipation {
public:
    explicit GatheringParticipation(std::shared_ptr<GatheringExchange> exchange) : m_exchange(std::move(exchange)) {}
    const SharedResult<GroupRecord>& joined() const;
    SharedResult<void> close() const;
    const std::shared_ptr<GatheringExchange>& exchange() const { return m_exchange; }

private:
    std::shared_ptr<GatheringExchange> m_exchange;
};

// One exchange of an offer that waits for the host user.
class GatheringArrival {
public:
    explicit GatheringArrival(std::shared_ptr<GatheringExchange> exchange) : m_exchange(std::move(exchange)) {}
    SharedResult<void> accept() const;
    SharedResult<void> decline() const;
    const std::shared_ptr<GatheringExchange>& exchange() const { return m_exchange; }

private:
    std::shared_ptr<GatheringExchange> m_exchange;
};

}  // namespace transport
}  // namespace ulvox
