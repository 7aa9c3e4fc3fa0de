// TransportPrivateReactions: the feature that carries reactions to private
// messages between two devices, only over a path on
// which both negotiated private reactions: the contact's mesh private
// session when there is one, otherwise the connected LAN session with its
// committed channel. It hands the message service a channel for a contact,
// and admits the reactions that arrive over either path.
//
// It takes part in the transport through the feature registration
// (private_reactions_transport_binding.h builds it over a service and
// registers it): it owns the "reaction" wire
// type, which it takes over a contact's mesh private session (routed or
// over a direct Bluetooth link) and as a routed frame of a direct session,
// and which a sealed packet may not carry. It checks its senders itself.
//
// Every check is a binding of the feature port model: it copies what it
// depends on (own device id, the contact's fingerprint and conversation
// revision, the contact-policy revision, the carrying session and channel)
// and compares the copies with the live state each time it is asked; it
// does not latch.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"

namespace ulvox {

class CommittedChannel;
class SecureSession;

namespace transport {

class TransportContactsPort;
struct TransportDependencies;
class TransportDirectSessions;
class TransportFeatureModel;
class TransportLifePort;
class TransportMeshPort;

// A contact's reaction channel: whether it can carry a reaction now, and the
// send, which completes once the peer took the reaction.
struct PrivateReactionPort {
    using Check = std::function<bool()>;
    Check current;
    std::function<QCoro::Task<void>(PrivateReaction reaction, Check current, CancellationToken cancelled)> send;
};

class TransportPrivateReactions final : public TransportFeature, public FeatureReceiver {
public:
    static constexpr std::chrono::seconds kMeshLifetime{20};
    // Above the largest payload the reaction reader accepts (a target of at
    // most 128 UTF-16 units, at most 384 bytes of UTF-8, a revision and a
    // choice); what lies between is refused by the reader with the same
    // answer.
    static constexpr std::size_t kMaximumPayload = 1024;

    using Check = std::function<bool()>;
    using ReactionReceiver = std::function<QCoro::Task<void>(std::string peer, PrivateReaction reaction, Check check)>;

    // What the reactions read of the transport: its collaborators, life,
    // contacts and mesh, and the direct sessions whose committed channels
    // carry them. Each must outlive the feature.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        TransportFeatureModel& model;
    };

    explicit TransportPrivateReactions(Ports ports);
    ~TransportPrivateReactions() override;
    TransportPrivateReactions(const TransportPrivateReactions&) = delete;
    TransportPrivateReactions& operator=(const TransportPrivateReactions&) = delete;

    // The mesh channel when the contact has a mesh private session, else the
    // LAN channel; none when neither holds now.
    std::optional<PrivateReactionPort> privateReactionChannel(const std::string& deviceId) const;

    // The check of a session that carries reactions with the contact; none
    // when it fails at once.
    Check sessionCurrent(const std::string& deviceId, QPointer<SecureSession> session, Check extra) const;
    // The check of a LAN session and its committed channel registered under
    // the endpoint; none when it fails at once.
    Check directCurrent(const std::string& deviceId, const std::string& endpointId, SecureSession& session,
                        std::weak_ptr<CommittedChannel> channel) const;

    FeatureRegistration registration() override;
    // A "reaction" map or routed frame: MessageAdmissionCancelled for one
    // the reactions do not admit.
    QCoro::Task<void> receive(FeatureFrame frame) override;

    // A "reaction" map that came through the contact's mesh private session.
    // MessageAdmissionCancelled without that session, a current check or a
    // reaction in the payload.
    QCoro::Task<bool> receiveMesh(PeerProfile sender, ValueMap map, PrivateDelivery delivery);
    // A routed "reaction" frame of a direct LAN session: the same, for a
    // session that does not carry reactions with the contact, a route no
    // longer current, or a payload that is no reaction.
    QCoro::Task<void> receiveRouted(FeatureFrame frame);

    // The message service's receiver; without it every received reaction is
    // refused.
    ReactionReceiver receiveReaction;

private:
    std::optional<PrivateReactionPort> meshChannel(const std::string& deviceId) const;
    std::optional<PrivateReactionPort> directChannel(const std::string& deviceId) const;
    std::string localDeviceId() const;
    QCoro::Task<void> receiveDirect(std::string peerId, PrivateReaction reaction, Check admission);

    Ports m_ports;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
