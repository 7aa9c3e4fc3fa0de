// AuthenticatedFastLane: a secure session over a fast lane's raw link that
// admits only the contact the owning private session already knows (the
// public profile exchanged in the negotiation and the same identity key),
// consents automatically, and then carries a committed channel for
// receipted delivery. The owner's `current` check is asked at every delivery
// and every write, so a contact who stops qualifying stops being served at
// once.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/fast_lane/fast_lane_link.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class CommittedChannel;
class MeshIdentity;
class SecureSession;
class TaskOwner;
class TimerFactory;

inline constexpr const char* kUnexpectedFastPeer = "Unexpected fast peer";
inline constexpr const char* kFastAuthenticationFailed = "Fast authentication failed";
inline constexpr const char* kFastAuthenticationTimedOut = "Fast authentication timed out";
inline constexpr const char* kFastLinkClosed = "Fast link closed";

inline constexpr std::chrono::milliseconds kFastLaneAuthenticationTimeout = std::chrono::seconds(8);

struct AuthenticatedFastLaneSetup {
    TimerFactory* timers = nullptr;
    ProtocolClockFunction clock;
    // The owner's check that the lane may still be used.
    std::function<bool()> current;
    std::function<std::optional<CurrentDiscovery>()> currentDiscovery;
    std::shared_ptr<const MeshIdentity> identity;
    // This device's own private profile, carrying the identity's keys.
    PeerProfile localProfile;
    // True on the side that offered the lane; it starts the handshake.
    bool initiator = false;
    std::shared_ptr<FastLaneLink> link;
    // The discovery proof of the attempt: this side's hello alias.
    CurrentDiscovery proof;
    // Called once when the session closes.
    std::function<void()> onClosed;
    // Receives the bytes of each committed message.
    std::function<QCoro::Task<void>(Bytes)> deliver;
    // The contact: its identity key, its id, and its public profile from the
    // negotiation.
    std::string identityKey;
    std::string peerId;
    PeerProfile discovery;
};

class AuthenticatedFastLane final : public QObject {
    Q_OBJECT
public:
    // Runs the session over the link until it is connected, within 8 seconds.
    // Fails with "Unexpected fast peer", "Fast authentication failed",
    // "Fast peer revoked" or the time-out, after closing the lane.
    static QCoro::Task<std::shared_ptr<AuthenticatedFastLane>> open(AuthenticatedFastLaneSetup setup);

    ~AuthenticatedFastLane() override;

    bool connected() const;
    // Committed delivery; StateError "Fast link closed" unless connected.
    QCoro::Task<void> send(Bytes data, bool receipted, TransmissionPriority priority = TransmissionPriority::message,
                           std::function<bool()> current = {});
    // Single-flight: every caller gets the same close.
    SharedResult<void> close();

    SecureSession& session() const { return *m_session; }
    const std::string& identityKey() const { return m_setup.identityKey; }
    const std::string& peerId() const { return m_setup.peerId; }

private:
    explicit AuthenticatedFastLane(AuthenticatedFastLaneSetup setup);

    bool currentNow() const { return m_setup.current && m_setup.current(); }
    bool publicMatch(const PeerProfile& announced) const;
    QCoro::Task<bool> privateMatch(PeerProfile announced, PeerProfile privateProfile, bool verdict) const;
    void onState(SessionState state);
    void closeQuietly();
    QCoro::Task<void> runClose();
    QCoro::Task<void> authenticate();

    AuthenticatedFastLaneSetup m_setup;
    std::unique_ptr<SecureSession> m_session;
    std::unique_ptr<CommittedChannel> m_channel;
    SharedResult<void> m_authenticated;
    QMetaObject::Connection m_stateSubscription;
    QMetaObject::Connection m_packetSubscription;
    std::optional<SharedResult<void>> m_closing;
    bool m_closedReported = false;
    bool m_consentStarted = false;
    // Owned work (receives, consent); destroyed first.
    std::unique_ptr<TaskOwner> m_tasks;
};

}  // namespace ulvox
