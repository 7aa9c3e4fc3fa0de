/*
 * Carries reactions both ways, each under a check that is asked again as the work proceeds.
 * Outgoing, a port is built over the contact's mesh session or, failing that, its LAN channel, and
 * its send asks the check before starting and again after a suspension. Incoming, a frame is tied
 * to the session that carried it, then its parsed reaction and check go to receiveReaction. Both
 * directions build on sessionCurrent. Lambdas hold sessions, channels and the alias weakly, and
 * those reading through this test m_alive first, since a check may be kept longer than the
 * feature.
 */
#include "ulvoxen_app/reactions/transport_private_reactions.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_fingerprint.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::transport {

namespace {

[[noreturn]] void refuse() { throw MessageAdmissionCancelled(); }

// An empty function counts as a failed check, so a caller that supplies none is refused rather
// than let through.
bool asks(const std::function<bool()>& check) { return check && check(); }

}  // namespace

TransportPrivateReactions::TransportPrivateReactions(Ports ports) : m_ports(ports) {}

TransportPrivateReactions::~TransportPrivateReactions() = default;

FeatureRegistration TransportPrivateReactions::registration() {
    FeatureAdmission rule;
    rule.ingress = {FeatureIngress::meshSession, FeatureIngress::bluetoothSession, FeatureIngress::directSession};
    // Its checks read the session that carried the reaction, beyond the book.
    rule.consent = FeatureConsent::feature;
    rule.maximumPayload = kMaximumPayload;
    rule.refusal = FeatureRefusal::cancel;
    // A reaction never travels sealed; over a fast lane it is no reaction of
    // this feature's, and goes on to the messages.
    rule.refused = FeatureIngresses{FeatureIngress::meshSealed};
    return {"Private reactions", {{"reaction", rule, this}}};
}

QCoro::Task<void> TransportPrivateReactions::receive(FeatureFrame frame) {
    // A direct session's frame goes on whole, because receiveRouted also needs its endpoint,
    // session and route. Other frames need only sender, map and delivery.
    if (frame.ingress == FeatureIngress::directSession) {
        auto receiving = receiveRouted(std::move(frame));
        co_await receiving;
        co_return;
    }
    auto receiving = receiveMesh(std::move(frame.sender), std::move(frame.map), std::move(frame.delivery));
    co_await receiving;
}

QCoro::Task<void> TransportPrivateReactions::receiveRouted(FeatureFrame frame) {
    if (frame.session == nullptr) refuse();
    // The check reads the committed channel as it is when the frame comes in.
    const Check reactionCheck = directCurrent(frame.sender.id, frame.endpointId, *frame.session,
                                              m_ports.directSessions.committedChannel(frame.endpointId));
    const Value* payload = frame.map.find("payload");
    // A missing payload is parsed as a default Value, so absent and malformed payloads are both
    // judged by the one test below.
    const std::optional<PrivateReaction> reaction = PrivateReaction::parse(payload != nullptr ? *payload : Value());
    if (!reactionCheck || !reaction) refuse();
    // The route can end while the session lives on, so admission needs both. A frame that came
    // without a route fails here.
    const Check admission = [reactionCheck, route = frame.route] {
        return reactionCheck() && route && route->current();
    };
    auto receiving = receiveDirect(frame.sender.id, *reaction, admission);
    co_await receiving;
    // Asked again once the receiver has finished: if the session or route lapsed meanwhile, the
    // frame ends as MessageAdmissionCancelled although receiveReaction already ran to its end.
    if (!admission()) refuse();
}

QCoro::Task<void> TransportPrivateReactions::receiveDirect(std::string peerId, PrivateReaction reaction,
                                                           Check admission) {
    if (!receiveReaction) throw MessageAdmissionCancelled();
    auto receiving = receiveReaction(std::move(peerId), std::move(reaction), std::move(admission));
    co_await receiving;
}

std::string TransportPrivateReactions::localDeviceId() const {
    const auto& login = m_ports.dependencies.login;
    return login ? login->userId.value().toStdString() : std::string();
}

TransportPrivateReactions::Check TransportPrivateReactions::sessionCurrent(const std::string& deviceId,
                                                                           QPointer<SecureSession> session,
                                                                           Check extra) const {
    // An empty Check means refusal throughout this class, so callers test the result itself before
    // they ever call it.
    if (session.isNull()) return {};
    FeatureBindingItems items;
    items.contact = deviceId;
    items.localDevice = true;
    items.fingerprint = true;
    items.conversation = true;
    items.contactPolicy = true;
    Check check = m_ports.model.bind(std::move(items))
                      .check(
                          [this, alive = std::weak_ptr<bool>(m_alive), deviceId, session, extra = std::move(extra)] {
                              // The order matters: m_alive is tested before m_ports is read, and
                              // the session pointer below before its profile.
                              if (alive.expired() || !m_ports.contacts.floorContactAllowed(deviceId)) return false;
                              if (session.isNull()) return false;
                              const auto& peer = session->peerProfile();
                              // The session must have identified its peer as this very contact.
                              // Asked for contact A over a session whose peer is B, or whose peer
                              // is still unknown, the check fails.
                              if (!peer || peer->id != deviceId) return false;
                              if (session->verificationOnly() || !session->privateReactionsNegotiated()) return false;
                              return asks(extra);
                          },
                          false);
    // Run once before it is handed out, so a non-empty result held at this moment. It can turn
    // false at any later time and has to be asked again around each suspension.
    return check() ? check : Check();
}

TransportPrivateReactions::Check TransportPrivateReactions::directCurrent(const std::string& deviceId,
                                                                          const std::string& endpointId,
                                                                          SecureSession& session,
                                                                          std::weak_ptr<CommittedChannel> channel) const {
    // The prefix is matched exactly: "lan:7" goes on, while "LAN:7" gets an empty check.
    if (!endpointId.starts_with("lan:")) return {};
    const auto& peer = session.peerProfile();
    if (!peer || !peer->identity) return {};
    const std::string* fingerprint = m_ports.contacts.contactState().knownIdentities.value().find(deviceId);
    // The identity the session presents must match the fingerprint the book already knows. A
    // contact without a known one is refused; nothing is learned here.
    if (fingerprint == nullptr || *fingerprint != announcedFingerprint(*peer).value_or("")) return {};
    Check registered = [this, alive = std::weak_ptr<bool>(m_alive), endpointId, guarded = QPointer(&session),
                        channel = std::move(channel)] {
        if (alive.expired() || guarded.isNull()) return false;
        const TransportDirectSessions& direct = m_ports.directSessions;
        const auto live = channel.lock();
        // Compares objects, not just the endpoint id: if another session or channel is registered
        // under the same id, the old check fails even while the old session object still exists.
        // The mesh must also still hold the link.
        return live && direct.session(endpointId) == guarded.data() && direct.committedChannel(endpointId) == live &&
               m_ports.mesh.mesh().hasLink(endpointId);
    };
    return sessionCurrent(deviceId, QPointer(&session), std::move(registered));
}

std::optional<PrivateReactionPort> TransportPrivateReactions::privateReactionChannel(const std::string& deviceId) const {
    // A mesh session alone is not enough: meshChannel also returns none when, for instance, there
    // is no route to the contact, and then the LAN is still tried.
    if (auto mesh = meshChannel(deviceId)) return mesh;
    return directChannel(deviceId);
}

std::optional<PrivateReactionPort> TransportPrivateReactions::directChannel(const std::string& deviceId) const {
    const auto connections = m_ports.dependencies.connections ? m_ports.dependencies.connections() : nullptr;
    if (!connections) return std::nullopt;
    const std::optional<std::string> endpoint = connections->getEndpointId(deviceId);
    if (!endpoint) return std::nullopt;
    SecureSession* session = m_ports.directSessions.session(*endpoint);
    const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(*endpoint);
    if (session == nullptr || !channel) return std::nullopt;
    Check check = directCurrent(deviceId, *endpoint, *session, channel);
    if (!check) return std::nullopt;
    // Held weakly, so a port that a caller keeps does not keep the connection service alive.
    const std::weak_ptr<ConnectionService> weakConnections = connections;
    Check current = [check, weakConnections, deviceId, endpoint = *endpoint] {
        const auto registry = weakConnections.lock();
        // Ties the port to one endpoint. If it was built for "lan:7" and the registry now answers
        // "lan:9", or nothing, the port is no longer current.
        return registry && check() && registry->getEndpointId(deviceId) == endpoint;
    };
    if (!current()) return std::nullopt;
    PrivateReactionPort port;
    port.current = current;
    port.send = [current, weakChannel = std::weak_ptr<CommittedChannel>(channel)](
                    PrivateReaction reaction, Check caller, CancellationToken cancelled) -> QCoro::Task<void> {
        // Joins the channel's condition with the caller's, so either one can stop the send. The
        // same function goes into the send options.
        Check combined = [current, caller] { return current() && asks(caller); };
        if (!combined()) refuse();
        // Called at once to yield the send task. The strong channel reference ends with this
        // lambda, so this coroutine does not itself hold the channel while it waits.
        auto sending = [&] {
            const auto live = weakChannel.lock();
            if (!live) refuse();
            CommittedSendOptions options;
            options.cancelled = cancelled;
            options.current = combined;
            options.priority = TransmissionPriority::control;
            options.retainChannelOnReceiptTimeout = true;
            return live->send(reaction.encodeFrame(), true, std::move(options));
        }();
        co_await sending;
        // A send that completed still ends in a refusal if a condition lapsed meanwhile, so the
        // exception does not prove that the reaction was not sent.
        if (!combined()) refuse();
    };
    return port;
}

std::optional<PrivateReactionPort> TransportPrivateReactions::meshChannel(const std::string& deviceId) const {
    const TransportMeshPrivacy::MeshNoiseSession* record = m_ports.mesh.meshPrivacy().meshNoise(deviceId);
    // hasDiscovery is asked before discoveryIdentity is read, here and again in the check below.
    if (record == nullptr || !record->session || !m_ports.contacts.identityState().hasDiscovery()) return std::nullopt;
    const DiscoveryIdentity& discovery = m_ports.contacts.discoveryIdentity();
    const std::optional<PeerProfile> publicProfile = discovery.currentPublicProfile(deviceId);
    if (!publicProfile) return std::nullopt;
    const std::weak_ptr<SecureSession> entry = record->session;
    const std::string token = record->token;
    Check sameEntry = [this, alive = std::weak_ptr<bool>(m_alive), deviceId, entry, token] {
        if (alive.expired()) return false;
        const auto* live = m_ports.mesh.meshPrivacy().meshNoise(deviceId);
        const auto session = entry.lock();
        // Both the session object and the token must match. A replaced entry, or the same session
        // under another token, ends the port, whose send seals with the token copied above.
        return live != nullptr && session && live->session == session && live->token == token;
    };
    Check check = sessionCurrent(deviceId, QPointer<SecureSession>(record->session.get()), sameEntry);
    if (!check) return std::nullopt;
    const std::shared_ptr<const MeshIdentity> alias = discovery.keyring().current();
    // If the keyring has no current alias, this pointer is empty, the check below fails at once
    // and no channel is offered.
    const std::weak_ptr<const MeshIdentity> weakAlias = alias;
    Check current = [this, alive = std::weak_ptr<bool>(m_alive), check, deviceId, weakAlias,
                     publicId = publicProfile->id] {
        if (alive.expired() || !check() || !m_ports.contacts.identityState().hasDiscovery()) return false;
        const DiscoveryIdentity& live = m_ports.contacts.discoveryIdentity();
        const auto aliasNow = weakAlias.lock();
        if (!aliasNow || live.keyring().current() != aliasNow) return false;
        const std::optional<PeerProfile> profile = live.currentPublicProfile(deviceId);
        // Packets are addressed to the public profile's id, not to deviceId. If the port was built
        // for "p1" and discovery now gives "p2", it stops being current instead of sending to the
        // old id.
        return profile && profile->id == publicId && m_ports.mesh.mesh().hasRoute(publicId);
    };
    if (!current()) return std::nullopt;
    PrivateReactionPort port;
    port.current = current;
    port.send = [this, alive = std::weak_ptr<bool>(m_alive), current, entry, token, weakAlias,
                 recipient = *publicProfile](PrivateReaction reaction, Check caller,
                                             CancellationToken cancelled) -> QCoro::Task<void> {
        Check combined = [current, caller] { return current() && asks(caller); };
        if (!combined()) refuse();
        auto sealing = [&] {
            const auto session = entry.lock();
            if (!session) refuse();
            return session->sealDatagram(reaction.encodeFrame(), token);
        }();
        Bytes sealed = co_await sealing;
        // Sealing suspends, so the conditions are asked again before the packet leaves. m_alive
        // also covers the use of m_ports below.
        if (alive.expired() || !combined()) refuse();
        const auto identity = weakAlias.lock();
        if (!identity) refuse();
        SharedResult<void> withdrawn;
        // Bridges two kinds of cancellation: the caller's token completes the shared result that
        // the mesh send takes. The registration stays in scope until the send has finished.
        const auto registration = cancelled.onCancel([withdrawn] { withdrawn.complete(); });
        MeshSendOptions options;
        // The 20 seconds of kMeshLifetime become 20,000,000 microseconds.
        options.lifetime = std::chrono::duration_cast<std::chrono::microseconds>(kMeshLifetime);
        options.waitForReceipt = true;
        options.recipientProfile = recipient;
        options.current = combined;
        options.cancelled = withdrawn;
        options.priority = TransmissionPriority::control;
        auto sending = m_ports.mesh.mesh().send(recipient.id, std::move(sealed), identity, std::move(options));
        // Unlike the LAN send, no check follows the wait; the combined check travels in the
        // options instead.
        co_await sending;
    };
    return port;
}

QCoro::Task<bool> TransportPrivateReactions::receiveMesh(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    const auto* record = m_ports.mesh.meshPrivacy().meshNoise(sender.id);
    SecureSession* carrier = delivery.socialSession.data();
    // The carrying session must be the one registered for the sender now. This refuses a map that
    // came without a session as well as one from a session since replaced.
    if (record == nullptr || carrier == nullptr || record->session.get() != carrier) refuse();
    const std::weak_ptr<SecureSession> entry = record->session;
    Check extra = [this, alive = std::weak_ptr<bool>(m_alive), peer = sender.id, entry,
                   own = std::move(delivery.current)] {
        if (alive.expired()) return false;
        const auto* live = m_ports.mesh.meshPrivacy().meshNoise(peer);
        const auto session = entry.lock();
        // The delivery's own check is optional: a missing one passes here, whereas asks would
        // refuse it. The token is not compared, unlike in meshChannel.
        return live != nullptr && session && live->session == session && (!own || own());
    };
    // Only delivery.current was moved out above, so socialSession can still be read.
    Check check = sessionCurrent(sender.id, delivery.socialSession, std::move(extra));
    const std::optional<PrivateReaction> reaction = PrivateReaction::readFrameMap(map);
    if (!check || !reaction || !receiveReaction) refuse();
    // The check is handed on and not asked again here once the receiver finishes, unlike in
    // receiveRouted, so noticing a later lapse is left to the receiver.
    auto receiving = receiveReaction(sender.id, *reaction, check);
    co_await receiving;
    co_return true;
}

}  // namespace ulvox::transport
