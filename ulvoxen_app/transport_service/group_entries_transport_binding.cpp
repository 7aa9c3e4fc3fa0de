/*
 * Connects group media to a transport service in both directions. Going in, a table of ports,
 * mostly small lambdas, lets the entries query login, groups, contacts and carriers at the moment
 * of each call, so changes there show without rebinding. A media path is a pair of callbacks, one
 * telling whether it still stands and one sending, over a fast lane or a direct session; it holds
 * its carrier weakly and may outlast it. Coming back, the service's revoke, flush and close hooks
 * are pointed at the entries once they exist.
 */
#include "ulvoxen_app/transport_service/group_entries_transport_binding.h"

#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_fast_lanes.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// The service's mesh router's transit queue; the entries live inside the
// service's life.
class RouterTransitQueue final : public MeshTransitHolding {
public:
    explicit RouterTransitQueue(TransportMeshPort& mesh) : m_mesh(mesh) {}
    // Fetches the router and its queue afresh for each question instead of keeping a pointer to
    // the queue, so the port is the one object that has to outlive this holder.
    bool holds(const MeshFrameKey& frame) const override { return m_mesh.mesh().queue().contains(frame); }

private:
    TransportMeshPort& m_mesh;
};

// The connected state alone does not suffice: a session that already carries a close reason counts
// as shut even while its state still reads connected.
bool groupPathOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.closeReason();
}

// The direct path over the session registered under the endpoint id and its
// committed channel; without a channel it is never live and sends nothing.
GroupMediaPath directPathAt(TransportService& service, const std::string& endpointId, SecureSession* session,
                            const std::shared_ptr<CommittedChannel>& channel) {
    // A strong reference here would let a stored path keep a replaced channel alive, so both
    // callbacks capture the weak one and lock it for each use.
    const std::weak_ptr<CommittedChannel> weakChannel = channel;
    GroupMediaPath path;
    path.live = [&service, endpointId, guarded = QPointer<SecureSession>(session), weakChannel] {
        const auto registered = weakChannel.lock();
        const TransportDirectSessions& sessions = service.directSessions();
        // Existing is not enough; the session and channel must still be the ones registered under
        // this endpoint. If endpoint E gets a new channel while someone still holds the old one,
        // the lock succeeds but the comparison fails, and the old path stops being live. The null
        // test on the guarded session has to come before it is dereferenced.
        return registered && !guarded.isNull() && sessions.session(endpointId) == guarded.data() &&
               groupPathOpen(*guarded) && sessions.committedChannel(endpointId) == registered;
    };
    path.send = [weakChannel](Bytes frame, bool receipted, TransmissionPriority priority,
                              std::function<bool()> current) -> QCoro::Task<void> {
        const auto live = weakChannel.lock();
        // The channel may have gone between the check of live and this call, so the loss is
        // reported as a cancelled admission and nothing is sent.
        if (!live) throw GroupAdmissionCancelled();
        CommittedSendOptions options;
        // The caller's check travels with the frame in the options, leaving the channel to consult
        // it; it is not tested here.
        options.current = std::move(current);
        options.priority = priority;
        auto sending = live->send(std::move(frame), receipted, std::move(options));
        co_await sending;
    };
    return path;
}

// Every lambda captures the service as a plain pointer, so no port may be called once the service
// is gone.
TransportGroupEntries::Ports entryPorts(TransportService& service) {
    TransportService* s = &service;
    TransportGroupEntries::Ports ports;
    ports.closed = [s] { return s->closed(); };
    ports.canCommunicate = [s] {
        const auto& login = s->dependencies().login;
        // A service without a login object answers false, so its absence blocks communication
        // instead of permitting it.
        return login && login->canCommunicate();
    };
    ports.groupsReady = [s] { return s->groupState().groupsReady(); };
    ports.groupsQuarantined = [s] { return s->groupState().groupsQuarantined(); };
    ports.contactsRestricted = [s] { return s->featureModel().contactsRestricted(); };
    ports.engine = [s]() -> std::shared_ptr<PrivateGroupEngine> {
        // The engine is asked for only after hasEngine confirms it; callers must expect null while
        // there is none.
        return s->groupState().hasEngine() ? s->groupState().sharedEngine() : nullptr;
    };
    ports.publishGroups = [s] {
        // The refresh comes before the ready flag, so whoever sees groups as ready also sees state
        // already taken from the engine.
        s->groupState().refreshFromEngine();
        s->groupState().setGroupsReady(true);
    };
    ports.retireGatheringWork = [s] {
        s->gatherings().retireObsoleteParcels();
        s->lifeHooks().pruneGatheringResumes();
    };
    ports.localDeviceId = [s] { return s->featureModel().localDeviceId(); };
    ports.localProfile = [s] { return s->localProfile(); };
    ports.groupContacts = [s] { return s->groupStart().groupContacts(); };
    ports.knownContacts = [s] { return s->contactBook().knownContacts(); };
    ports.authorizedContact = [s](const std::string& id) { return s->contactBook().isAuthorizedContact(id); };
    ports.groupMediaCapable = [s](const std::string& id) {
        const auto& capabilities = s->contactState().groupMediaCapabilities.value();
        const auto found = capabilities.find(id);
        // A contact with no entry counts as not capable, the same as one recorded with false.
        return found != capabilities.end() && found->second;
    };
    ports.consented = [s](const std::string& id) { return s->contactBook().hasConversationConsent(id); };
    ports.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    ports.contactPermitted = [s](const std::string& id) { return s->contactBook().contactPermitted(id); };
    ports.fingerprint = [s](const std::string& id) -> std::optional<std::string> {
        // The lookup yields a pointer into the contact state's own map. The string is copied out
        // so the result does not depend on that entry staying in place.
        const std::string* known = s->contactState().knownIdentities.value().find(id);
        return known != nullptr ? std::optional<std::string>(*known) : std::nullopt;
    };
    ports.conversationRevision = [s](const std::string& id) { return s->contactState().conversationRevision(id); };
    ports.revokingFileAccess = [s](const std::string& id) { return s->fileEntries().revokingFileAccess(id); };
    ports.fastPath = [s](const std::string& id) -> std::optional<GroupMediaPath> {
        const std::shared_ptr<AuthenticatedFastLane> lane = s->fastLaneState().connectedLane(id);
        if (!lane) return std::nullopt;
        const std::weak_ptr<AuthenticatedFastLane> weakLane = lane;
        GroupMediaPath path;
        path.live = [s, id, weakLane] {
            const auto live = weakLane.lock();
            // Being connected is not enough: the lane must also still be the one registered for
            // this contact, so a path over a replaced lane stops being live even if the old lane
            // remains connected.
            return live && s->fastLaneState().lane(id) == live && live->connected();
        };
        path.send = [weakLane](Bytes frame, bool receipted, TransmissionPriority priority,
                               std::function<bool()> current) -> QCoro::Task<void> {
            const auto live = weakLane.lock();
            if (!live) throw GroupAdmissionCancelled();
            auto sending = live->send(std::move(frame), receipted, priority, std::move(current));
            co_await sending;
        };
        return path;
    };
    ports.directPath = [s](const std::string& id) -> std::optional<GroupMediaPath> {
        const auto& connections = s->dependencies().connections;
        const auto registry = connections ? connections() : nullptr;
        // A missing connections provider, a null registry and a contact without a known endpoint
        // all end the same way, with no direct path.
        const std::optional<std::string> endpoint = registry ? registry->getEndpointId(id) : std::nullopt;
        if (!endpoint) return std::nullopt;
        SecureSession* session = s->directSessions().session(*endpoint);
        const std::shared_ptr<CommittedChannel> channel = s->directSessions().committedChannel(*endpoint);
        // A path is offered only if session and channel exist and the session is open now. The
        // path's own live check repeats this later, since each of them can change after the
        // return.
        if (session == nullptr || !channel || !groupPathOpen(*session)) return std::nullopt;
        return directPathAt(*s, *endpoint, session, channel);
    };
    ports.directPathOf = [s](const SecureSession* carrier) -> std::optional<GroupMediaPath> {
        if (carrier == nullptr) return std::nullopt;
        const TransportDirectSessions& sessions = s->directSessions();
        // Finds the endpoint from the session by comparing addresses, so the carrier pointer is
        // never dereferenced. Unlike directPath, it does not test for an open session or a
        // channel: a match without a channel still returns a path, one that is never live and
        // throws on send.
        for (const std::string& endpoint : sessions.endpointIds()) {
            SecureSession* session = sessions.session(endpoint);
            if (session == carrier) return directPathAt(*s, endpoint, session, sessions.committedChannel(endpoint));
        }
        return std::nullopt;
    };
    ports.publicProfile = [s](const std::string& id) -> std::optional<PeerProfile> {
        // The discovery identity is touched only once it is known to exist, here and in
        // discoveryAlias; until then both answer with nothing.
        if (!s->identityState().hasDiscovery()) return std::nullopt;
        return s->discoveryIdentity().currentPublicProfile(id);
    };
    ports.hasRoute = [s](const std::string& routerId) { return s->mesh().hasRoute(routerId); };
    ports.discoveryAlias = [s]() -> std::shared_ptr<const MeshIdentity> {
        if (!s->identityState().hasDiscovery()) return nullptr;
        return s->discoveryIdentity().keyring().current();
    };
    ports.bluetoothSession = [s](const std::string& id) -> std::shared_ptr<const void> {
        const auto* record = s->meshPrivacy().meshNoise(id);
        // The session leaves as an untyped shared pointer: the receiver can compare it or keep it
        // alive, but cannot call into it.
        return record != nullptr ? std::shared_ptr<const void>(record->session) : nullptr;
    };
    ports.seal = [s](std::string id, Bytes frame, std::shared_ptr<const MeshIdentity> identity) {
        return s->meshPrivate().sealMeshApplication(std::move(id), std::move(frame), std::move(identity));
    };
    // This port and admissions are addresses taken once, not lambdas, so the objects behind them
    // must stay at the same place for as long as the entries use them.
    ports.sendRoutes = &s->sendRoutes();
    ports.meshQueue = std::make_shared<const RouterTransitQueue>(*s);
    ports.admissions = &s->applicationDispatch().admissions;
    return ports;
}

}  // namespace

std::unique_ptr<TransportGroupEntries> attachGroupEntries(TransportService& service) {
    auto entries = std::make_unique<TransportGroupEntries>(entryPorts(service));
    // The entries live on the heap, so this address stays valid when the owning pointer is
    // returned and moved; it stops being valid when the entries are destroyed, and the hooks below
    // must not run after that.
    TransportGroupEntries* raw = entries.get();

    service.fileEntries().bindGroupMediaRevoke(
        [raw](std::string contactId) { return raw->revokeGroupMedia(std::move(contactId)); });

    TransportLifeHooks& life = service.lifeHooks();
    life.flushGroupMedia = [raw] { return raw->flushGroupMedia(); };
    // The earlier close hook is moved out before the slot is overwritten, then called from inside
    // the new one. Bindings therefore chain: group media closes first, and whatever was bound
    // before follows.
    auto closeOthers = std::move(life.closeFeatureEndpoints);
    life.closeFeatureEndpoints = [raw, closeOthers = std::move(closeOthers)]() -> QCoro::Task<void> {
        auto closing = raw->closeGroupMedia();
        co_await closing;
        // Empty when nothing was bound earlier. It is a capture read after the first await, so the
        // hook must not be replaced or destroyed while its task is still running.
        if (closeOthers) {
            auto others = closeOthers();
            co_await others;
        }
    };
    return entries;
}

}  // namespace ulvox::transport
