/*
 * Ties introductions to a transport service. One function fills the hooks through which
 * introductions read identity, login, policy and foreground state and obtain a way to reach a
 * peer; the other gives the service the calls that maintain, pump, withdraw and close
 * introductions, and registers their receivers. A frame travels either over a direct session's
 * committed channel or sealed through the mesh. Each path is a snapshot of its carrier with a
 * check that tells whether the snapshot still holds, because connections can change between
 * preparing and sending.
 */
#include "ulvoxen_app/transport_service/introduction_transport_binding.h"

#include <memory>
#include <utility>

#include <QObject>

#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/introduction_transport_hooks.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

std::optional<std::string> endpointOf(TransportService& service, const std::string& peer) {
    const auto& connections = service.dependencies().connections;
    // The connections dependency is itself a callable that may be unset and may return null; both
    // cases, like an unknown peer, give no endpoint.
    const auto registry = connections ? connections() : nullptr;
    return registry ? registry->getEndpointId(peer) : std::nullopt;
}

SecureSession* directSession(TransportService& service, const std::string& peer) {
    const auto endpoint = endpointOf(service, peer);
    // The result is a borrowed pointer, null without an endpoint or session; it should be used at
    // once and not kept across an await.
    return endpoint ? service.directLinks().session(*endpoint) : nullptr;
}

std::optional<IntroductionDirectPath> directPath(TransportService& service, const std::string& peer) {
    const auto endpoint = endpointOf(service, peer);
    if (!endpoint) return std::nullopt;
    // QPointer turns null by itself when the session object is destroyed, which lets the stored
    // path notice that without owning the session.
    const QPointer<SecureSession> session = service.directLinks().session(*endpoint);
    std::weak_ptr<CommittedChannel> channel = service.directSessions().committedChannel(*endpoint);
    // Only existence is tested here. Whether the session is open, verified for this peer and
    // linked to the mesh is left to the path's current check, so a returned path may still be
    // unusable.
    if (session.isNull() || channel.expired()) return std::nullopt;
    TransportService* s = &service;
    IntroductionDirectPath path;
    path.current = [s, peer, endpoint = *endpoint, session, channel] {
        // The peer's endpoint is resolved again and compared with the one captured. If the peer
        // was at endpoint A and is now at B, the path built for A is stale, even with its session
        // still open; a peer with no endpoint fails the comparison too.
        const auto now = endpointOf(*s, peer);
        const auto locked = channel.lock();
        // The terms run left to right: the null tests protect the dereferences after them. Session
        // and channel must be the registered ones, and the session's profile must carry this
        // peer's id, so a frame cannot go to another identity on the same endpoint.
        return now == endpoint && !session.isNull() && s->directLinks().session(endpoint) == session.data() &&
               locked != nullptr && s->directSessions().committedChannel(endpoint) == locked &&
               TransportMeshPrivateChannel::sessionOpen(session.data()) && !session->verificationOnly() &&
               session->peerProfile() && session->peerProfile()->id == peer && s->mesh().hasLink(endpoint);
    };
    path.send = [channel](Bytes frame, std::function<bool()> guard, CancellationToken cancel) -> QCoro::Task<void> {
        const auto locked = channel.lock();
        if (!locked) throw IntroductionUnavailable();
        CommittedSendOptions options;
        options.cancelled = std::move(cancel);
        // The guard goes along with the frame instead of being called here, so the channel can
        // apply it while the frame waits.
        options.current = std::move(guard);
        options.priority = TransmissionPriority::message;
        options.retainChannelOnReceiptTimeout = true;
        // The literal true asks for a receipt, the argument that group media lets its caller
        // choose.
        auto sending = locked->send(std::move(frame), true, std::move(options));
        co_await sending;
    };
    return path;
}

// The peer id is taken by value because the coroutine suspends and a reference to the caller's
// string might not survive that.
QCoro::Task<std::optional<IntroductionMeshPath>> prepareMeshPath(TransportService* s, std::string peer) {
    auto preparing = s->meshPrivate().prepareMeshSend(peer, false);
    co_await preparing;
    // Read after the await, so the profile and the session below reflect the state once
    // preparation is done, not before it.
    auto profile = s->discoveryIdentity().currentPublicProfile(peer);
    if (!profile) co_return std::nullopt;
    std::weak_ptr<SecureSession> session;
    if (const auto* record = s->meshPrivacy().meshNoise(peer)) session = record->session;
    // Remembers whether a private session existed at this moment, since an empty weak pointer
    // alone cannot tell "never had one" from "had one that is gone".
    const bool had = !session.expired();
    IntroductionMeshPath path;
    path.publicProfile = *profile;
    path.current = [s, peer, session, had] {
        const auto* record = s->meshPrivacy().meshNoise(peer);
        // A path prepared without a session holds only while there is still none; once a record
        // appears the path is stale. A path prepared with one needs that same session to be
        // registered and open.
        if (!had) return record == nullptr;
        const auto locked = session.lock();
        return record != nullptr && locked != nullptr && record->session == locked &&
               TransportMeshPrivateChannel::sessionOpen(locked.get());
    };
    // The unnamed duration is ignored: the receipt wait is worked out from the expiry time
    // instead. Service, peer and profile are captures read after a suspension, so the path must be
    // kept until the send task ends.
    path.send = [s, peer, profile = *profile, session](Bytes frame, ProtocolTime expires, std::chrono::microseconds,
                                                       std::function<bool()> guard,
                                                       CancellationToken cancel) -> QCoro::Task<void> {
        // A closing private mesh session, or the introduction's retirement,
        // stops the receipt wait.
        SharedResult<void> stop;
        // Both connections start out empty and stay so when there is no session to watch;
        // disconnecting an empty one has no effect.
        QMetaObject::Connection stateWatch;
        QMetaObject::Connection endWatch;
        if (const auto locked = session.lock()) {
            stateWatch = QObject::connect(locked.get(), &SecureSession::stateChanged, [stop](SessionState state) {
                if (state == SessionState::closed) stop.complete();
            });
            // A session can be destroyed without reporting the closed state first, so its
            // destruction completes the same stop signal.
            endWatch = QObject::connect(locked.get(), &QObject::destroyed, [stop] { stop.complete(); });
        }
        // The caller's cancellation feeds the same signal as the session watches, so the mesh send
        // has one thing to observe.
        auto cancelled = cancel.onCancel([stop] { stop.complete(); });
        std::exception_ptr failure;
        try {
            // One alias is fetched and used both for sealing and for sending. Fetching it twice
            // could give two different identities if the keyring changed while the sealing was
            // suspended.
            const std::shared_ptr<const MeshIdentity> alias = s->discoveryIdentity().keyring().current();
            auto sealing = s->meshPrivate().sealMeshApplication(peer, std::move(frame), alias);
            const Bytes sealed = co_await sealing;
            // Measured after sealing, because that await uses up part of the time before expiry.
            const auto remaining = std::chrono::duration_cast<std::chrono::microseconds>(expires - s->now());
            // The guard is asked again for the same reason: conditions may have changed during
            // sealing. Less than one microsecond left counts as expired and nothing is sent.
            if (!guard() || remaining < std::chrono::microseconds(1)) throw IntroductionUnavailable();
            MeshSendOptions options;
            options.expiresAt = expires;
            options.waitForReceipt = true;
            // Rounding up keeps a short remainder from becoming a zero timeout: 1500 microseconds
            // give 2 milliseconds, and 1 microsecond gives 1 millisecond, where plain truncation
            // would give 1 and 0.
            options.receiptTimeout = std::chrono::ceil<std::chrono::milliseconds>(remaining);
            options.cancelled = stop;
            options.current = guard;
            options.recipientProfile = profile;
            options.priority = TransmissionPriority::message;
            auto sending = s->mesh().send(profile.id, sealed, alias, std::move(options));
            co_await sending;
        } catch (...) {
            // The error is set aside so that the cleanup below runs on success and failure alike,
            // and is rethrown afterwards.
            failure = std::current_exception();
        }
        // Completed on success as well, so nothing keeps waiting on the signal after the send is
        // over. The watches are removed next, which keeps later session changes from reaching a
        // finished send.
        stop.complete();
        QObject::disconnect(stateWatch);
        QObject::disconnect(endWatch);
        if (failure) std::rethrow_exception(failure);
    };
    co_return path;
}

}  // namespace

// The hooks hold a plain pointer to the service and must not be called after its end.
IntroductionTransportHooks introductionTransportHooks(TransportService& service) {
    TransportService* s = &service;
    IntroductionTransportHooks hooks;
    hooks.now = [s] { return s->now(); };
    hooks.warn = [s](const std::string& text) {
        if (const auto& logging = s->dependencies().logging) logging->logger().warning(text);
    };
    hooks.raiseRevision = [s] {
        // Once the service is closed, late changes no longer raise the revision.
        if (!s->closed()) s->lifecycle().raiseIntroductionRevision();
    };
    hooks.open = [s] { return !s->closed(); };
    hooks.identityStored = [s] { return s->identityState().identityStored(); };
    hooks.mayCommunicate = [s] {
        const auto& login = s->dependencies().login;
        return login && login->canCommunicate();
    };
    hooks.contactsRestricted = [s] {
        const auto& access = s->dependencies().contactAccess;
        // A missing access service counts as restricted, the cautious answer, just as a missing
        // login below means not discoverable.
        return !access || access->restricted.value();
    };
    hooks.discoverable = [s] {
        const auto& login = s->dependencies().login;
        return login && login->discoverable.value();
    };
    hooks.localDeviceId = [s] {
        const auto& login = s->dependencies().login;
        // Without a login the id is an empty string, so callers have to treat empty as "no local
        // device".
        return login ? login->userId.value().toStdString() : std::string();
    };
    hooks.shutdownGeneration = [s] { return s->shutdownState().introductionPolicyGeneration(); };
    hooks.blocked = [s](const std::string& peer) { return s->contactBook().blocked(peer); };
    hooks.mutedAuthor = [s](const std::string& peer) {
        const auto& policy = s->dependencies().communityPolicy;
        if (!policy) return false;
        // The list is read once into a local, so both ends of the search belong to the same list.
        // Without a policy service no author counts as muted.
        const auto muted = policy->mutedAuthors.value();
        return std::find(muted.begin(), muted.end(), peer) != muted.end();
    };
    hooks.hasConversationConsent = [s](const std::string& peer) {
        return s->contactBook().hasConversationConsent(peer);
    };
    hooks.publicProfile = [s](const std::string& peer) { return s->discoveryIdentity().currentPublicProfile(peer); };
    hooks.knownContacts = [s] { return s->contactBook().knownContacts(); };
    hooks.ownFingerprint = [s] { return s->identity()->id(); };
    hooks.uiForeground = [s] { return s->directLinks().uiForeground; };
    hooks.hasUi = [s] { return s->hasUi(); };
    hooks.appHasForegroundFocus = [s] {
        // The foreground flag counts only when there is an interface at all; a service without one
        // passes false whatever the flag says.
        return std::optional<bool>(appHasForegroundFocus({}, s->hasUi() && s->directLinks().uiForeground));
    };
    hooks.discoveryProof = [s] {
        // Generation and profile come from a single read of the current proof, so they belong
        // together; the local profile is added from the service.
        const auto current = s->lanDiscovery().currentDiscoveryProof();
        return std::optional<IntroductionDiscoveryProof>(
            IntroductionDiscoveryProof{current.generation, s->localProfile(), current.profile});
    };
    hooks.fastLaneConnected = [s](const std::string& peer) {
        const auto lane = s->fastLaneState().lane(peer);
        // A registered lane is not necessarily a connected one, so both are required.
        return lane != nullptr && lane->connected();
    };
    hooks.directSessionOpen = [s](const std::string& peer) {
        return TransportMeshPrivateChannel::sessionOpen(directSession(*s, peer));
    };
    hooks.meshHasLinks = [s] { return s->mesh().hasLinks(); };
    hooks.directPath = [s](const std::string& peer) { return directPath(*s, peer); };
    hooks.prepareMeshPath = [s](std::string peer) { return prepareMeshPath(s, std::move(peer)); };
    hooks.addTemporaryIntroduction = [s](const PeerProfile& alias, const PeerProfile& contact, ByteView secret,
                                         const std::string& id, std::int64_t generation) {
        return s->discoveryIdentity().addTemporaryIntroduction(alias, contact, secret, id, generation);
    };
    hooks.retireTemporaryIntroduction = [s](const std::string& peer, const std::string& id) {
        return s->discoveryIdentity().retireTemporaryIntroduction(peer, id);
    };
    hooks.expireConversationConsents = [s] { s->pairing().consent().expireConversationConsents(); };
    return hooks;
}

// The hooks capture the introductions by reference, so that object has to live as long as the
// service may call them. Assigning replaces whatever was in these slots before; nothing is
// chained.
void bindIntroductionsToTransport(TransportService& service) {
    auto& introductions = service.contactIntroductions();
    TransportLifeHooks& life = service.lifeHooks();
    life.maintainIntroductions = [&introductions] { introductions.maintainIntroductions(); };
    life.withdrawIntroductions = [&introductions](std::optional<std::string> peer) {
        introductions.withdrawIntroductions(std::move(peer));
    };
    life.pumpIntroductions = [&introductions] { introductions.pumpIntroductions(); };
    // The controller can exist without a running introduction service, and only the latter counts
    // here.
    life.hasIntroductions = [&introductions] { return introductions.introductionService() != nullptr; };
    life.withdrawEveryIntroduction = [&introductions]() -> QCoro::Task<void> {
        auto* running = introductions.introductionService();
        // With no running service there is nothing to withdraw, and the task finishes at once, so
        // callers can await it without asking first.
        if (running == nullptr) co_return;
        auto withdrawing = running->withdraw();
        co_await withdrawing;
    };
    life.closeIntroductions = [&introductions]() -> QCoro::Task<void> {
        // Unlike the withdrawal above, this goes to the controller itself and so is called whether
        // or not a service is running.
        auto closing = introductions.close();
        co_await closing;
    };
    // Comes last, so the life hooks are already in place when the receivers for incoming
    // introduction frames are registered.
    introductions.receiveOn(service.applicationDispatch().receivers);
}

}  // namespace ulvox::transport
