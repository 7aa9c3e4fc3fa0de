/*
 * Connects the public area feature to a transport service by filling its ports with small lambdas
 * over that service, then registers the feature and finds it again by type. The lambdas hold a
 * plain pointer to the service and look up its parts when called, so a login, policy or router
 * that appears later is seen without rebuilding the ports. Ports that read from the router test
 * builtMesh() first and answer with an inert value before it exists, while those that publish,
 * withdraw or clear go straight to mesh(). Code that can do without the area looks it up with
 * publicAreaOf(), and code that needs it uses publicAreaIn(), which throws.
 */
#include "ulvoxen_app/area/public_area_transport_binding.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_area_voice.h"
#include "ulvox_transport/mesh/mesh_public_area.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// The user may communicate, by the login.
bool mayCommunicate(const TransportService& service) {
    const auto& login = service.dependencies().login;
    return login && login->canCommunicate();
}

// Contacts are restricted while no contact access says otherwise.
bool contactsRestricted(const TransportService& service) {
    // A missing contact access counts as restricted, so the absence of the service never opens
    // contacts up.
    const auto& access = service.dependencies().contactAccess;
    return !access || access->restricted.value();
}

// Without a logging service the text is dropped silently, so callers need no check of their own.
void warn(const TransportService& service, const std::string& text) {
    if (const auto& logging = service.dependencies().logging) logging->logger().warning(text);
}

// The contact book once the service built it with the router; none before.
ContactBook* builtBook(const TransportService& service) {
    // Callers must handle null: before the router exists contactBook() is not touched at all.
    return service.builtMesh() != nullptr ? &service.contactBook() : nullptr;
}

// Copies the ids in the set's sorted order, so the result stays valid when the router's links
// change afterwards.
std::vector<std::string> listed(const std::set<std::string>& links) {
    return std::vector<std::string>(links.begin(), links.end());
}

}  // namespace

// The returned ports do not own the service. It must outlive them and whatever copies them, since
// the lambdas dereference the captured pointer on every call.
TransportPublicArea::Ports publicAreaPortsFor(TransportService& service) {
    TransportService* s = &service;
    TransportPublicArea::Ports ports;
    ports.closed = [s] { return s->closed(); };
    ports.meshStarted = [s] { return s->builtMesh() != nullptr && s->builtMesh()->isStarted(); };
    // Times come from the router's clock once there is a router, and from the service's own before
    // that, so the source can change during one service's life.
    ports.now = [s] { return s->builtMesh() != nullptr ? s->builtMesh()->now() : s->now(); };
    ports.canCommunicate = [s] { return mayCommunicate(*s); };
    ports.discoverable = [s] {
        const auto& login = s->dependencies().login;
        return login && login->discoverable.value();
    };
    ports.restricted = [s] { return contactsRestricted(*s); };
    // Before the book is built nobody counts as blocked; a false here can mean "not known yet".
    ports.blocked = [s](const std::string& id) {
        const ContactBook* book = builtBook(*s);
        return book != nullptr && book->blocked(id);
    };
    ports.muted = [s](const std::string& id) {
        const auto& community = s->dependencies().communityPolicy;
        if (!community) return false;
        // The list is copied out of the observable value, so the search runs over one fixed state.
        const std::vector<std::string> muted = community->mutedAuthors.value();
        return std::find(muted.begin(), muted.end(), id) != muted.end();
    };
    ports.hidden = [s](const std::string& contentId) {
        const auto& community = s->dependencies().communityPolicy;
        return community && community->isHidden(contentId);
    };
    ports.publicNoticeAcknowledged = [s] {
        const auto& community = s->dependencies().communityPolicy;
        return community && community->publicNoticeAcknowledged.value();
    };
    // Maps an alias to the id behind it. Without a discovery identity, or when the alias does not
    // resolve, the author stays unknown and the caller gets none.
    ports.resolveAuthor = [s](const std::string& alias) -> std::optional<std::string> {
        if (!s->identityState().hasDiscovery()) return std::nullopt;
        const auto resolved = s->nearbySessions().resolveDiscovery(alias);
        if (!resolved) return std::nullopt;
        return resolved->id;
    };
    ports.ownsAlias = [s](const std::string& alias) {
        // The order of the test matters: discoveryIdentity() is reached only after hasDiscovery()
        // has confirmed there is one.
        return s->identityState().hasDiscovery() && s->discoveryIdentity().keyring().owns(alias);
    };
    // Counts the entries under "_accepted" in the frame the router still retains. No router, no
    // retained frame, no such map and an empty map all give none, so a returned count is at least
    // 1: three entries give 3, zero entries give none rather than 0.
    ports.acceptances = [s](const std::string& frameId) -> std::optional<std::int64_t> {
        const MeshRouter* mesh = s->builtMesh();
        const ValueMap* frame = mesh != nullptr ? mesh->publicArea().retainedFrame(frameId) : nullptr;
        const ValueMap* accepted = frame != nullptr ? frame->get("_accepted").map() : nullptr;
        if (accepted == nullptr || accepted->empty()) return std::nullopt;
        return static_cast<std::int64_t>(accepted->size());
    };
    // Only the post's id is handed on, and nothing happens where no notifier is set.
    ports.notifyAlert = [s](const AreaPost& post) {
        const auto& notify = s->dependencies().notifiers.areaAlert;
        if (notify) notify(post.id);
    };
    ports.newVoicePost = [s](const AreaPost& post) { s->addNewAreaVoicePost(post); };
    ports.warn = [s](const std::string& text) { warn(*s, text); };
    ports.publish = [s](std::string text, bool alert, MeshPublishOptions options) -> QCoro::Task<AreaPost> {
        return s->mesh().publish(std::move(text), alert, std::move(options));
    };
    ports.publishUpdate = [s](std::string postId, std::string text, std::optional<std::string> id,
                              AuthorUpdateStatus status) -> QCoro::Task<AreaPost> {
        return s->mesh().publishUpdate(std::move(postId), std::move(text), std::move(id), status);
    };
    // As this is a coroutine, the error for a missing blacklist reaches the caller through the
    // awaited task, not from the call itself.
    ports.block = [s](std::string id) -> QCoro::Task<void> {
        const auto& blacklist = s->dependencies().blacklist;
        if (!blacklist) throw StateError(kTransportNotInitialized);
        // The shared result is kept in a local so that it lives in the coroutine's frame for the
        // whole wait.
        const SharedResult<void> adding = blacklist->add(std::move(id));
        co_await adding;
    };
    ports.resetPairing = [s](std::string contactId) { return s->resetPairing(std::move(contactId)); };
    ports.contactPolicyRevision = [s] { return s->lifecycle().contactPolicyRevision; };
    // FIXME: no presence revision is kept yet; a notice publication still
    // asks discoverability again around the router's waits.
    ports.notices = [s] {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr ? mesh->areaNotices() : std::vector<AreaNotice>{};
    };
    // The admission check is passed through to the router and not asked here; the same holds for
    // withdrawing a notice and flagging.
    ports.publishNotice = [s](AreaNoticeContent content, std::function<bool()> admission) {
        return s->mesh().publishNotice(std::move(content), std::move(admission));
    };
    ports.withdrawNotice = [s](std::string noticeId, std::function<bool()> admission) {
        return s->mesh().withdrawNotice(std::move(noticeId), std::move(admission));
    };
    ports.flagPublic = [s](std::string target, std::function<bool()> admission) {
        return s->mesh().flagPublic(std::move(target), std::move(admission));
    };
    ports.publishVoiceOnce = [s](std::string voiceId, std::string text, std::function<bool()> current,
                                 std::function<QCoro::Task<void>(std::string, std::string)> stored,
                                 AreaVoiceDescriptor descriptor) {
        return s->mesh().publishVoiceOnce(std::move(voiceId), std::move(text), std::move(current), std::move(stored),
                                          std::move(descriptor));
    };
    ports.announce = [s] { return s->mesh().announce(); };
    // The relay counts are reset after the router's history is cleared, so a clearing that throws
    // leaves them as they were. The area is looked up after the wait and may be absent.
    ports.clearPublicHistory = [s]() -> QCoro::Task<void> {
        auto clearing = s->mesh().clearPublicHistory();
        co_await clearing;
        if (TransportPublicArea* area = publicAreaOf(*s)) area->clearAreaRelayCounts();
    };
    // The work runs under the service lifecycle's task owner, not under one belonging to the area.
    ports.start = [s](std::function<QCoro::Task<void>()> work) { s->lifecycle().tasks().start(std::move(work)); };
    ports.activeLinkIds = [s] {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr ? listed(mesh->activeLinkIds()) : std::vector<std::string>{};
    };
    ports.activeNoticeLinkIds = [s] {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr ? listed(mesh->activeNoticeLinkIds()) : std::vector<std::string>{};
    };
    ports.bitchatPublicLinkIds = [s] {
        const TransportBitchat& bitchat = s->bitchat();
        // Both conditions are needed: publicIngresses is a callable that may be unset, and calling
        // it then would fail.
        if (!bitchat.bound() || !bitchat.publicIngresses) return std::vector<std::string>{};
        return listed(bitchat.publicIngresses());
    };
    // The book knows contacts by resolved id, not by alias, so the alias is resolved first. An
    // alias that does not resolve is never verified.
    ports.verifiedAlias = [s](const std::string& alias) {
        const ContactBook* book = builtBook(*s);
        if (!s->identityState().hasDiscovery() || book == nullptr) return false;
        const auto resolved = s->nearbySessions().resolveDiscovery(alias);
        return resolved && book->hasVerifiedIdentity(resolved->id);
    };
    ports.estimatedAudience = [s](AreaReach reach) -> std::size_t {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr ? mesh->estimatedAudience(reach) : 0;
    };
    ports.routerAlias = [s] {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr ? mesh->identity().id() : std::string();
    };
    ports.canRequestPeer = [s](const std::string& id) { return s->canRequestPeer(id); };
    ports.connectionRequests = [s] {
        const auto& requests = s->pairing().requests().pairingRequests;
        // A snapshot of the map: later additions and removals do not show in it, but the request
        // objects themselves are shared.
        return std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>(requests.begin(),
                                                                                           requests.end());
    };
    // Joins the keys of pairing sessions, outgoing requests and awaited invites in that order,
    // without removing duplicates. One session, two outgoing requests and one awaited invite give
    // four keys, even if a peer appears in two of the groups.
    ports.pairingKeys = [s] {
        std::vector<std::string> keys;
        for (const auto& entry : s->meshPairing().pairingSessions) keys.push_back(entry.first);
        const PairingRequests& requests = s->pairing().requests();
        keys.insert(keys.end(), requests.outgoingRequests.begin(), requests.outgoingRequests.end());
        keys.insert(keys.end(), requests.awaitedInvites.begin(), requests.awaitedInvites.end());
        return keys;
    };
    ports.hasConversationConsent = [s](const std::string& contactId) {
        const ContactBook* book = builtBook(*s);
        return book != nullptr && book->hasConversationConsent(contactId);
    };
    ports.routedMeshPeers = [s] {
        std::vector<std::pair<std::string, std::string>> peers;
        MeshRouter* mesh = s->builtMesh();
        if (mesh == nullptr) return peers;
        for (const auto& [key, peer] : mesh->routes().peers()) {
            // A known peer without a route at this moment is left out, so the list can be shorter
            // than the router's peer table.
            if (!mesh->hasRoute(key)) continue;
            const PeerProfile& profile = peer.profile;
            // The pair is the routing key and the peer's id. The id is derived from the identity
            // when the profile carries one, and the profile's own id is the fallback.
            peers.emplace_back(key, profile.identity ? MeshIdentity::publicId(*profile.identity) : profile.id);
        }
        return peers;
    };
    ports.requestMeshPeer = [s](std::string peer) { return s->pairing().requests().requestMeshPeer(std::move(peer)); };
    ports.peerRevision = [s]() -> std::int64_t { return s->lanDiscovery().peerRevision(); };
    // Unlike the lambdas, this is resolved once, while the ports are built, and points into the
    // service's dispatch object.
    ports.areaVoiceReceivers = &s->applicationDispatch().areaVoice;
    ports.areaVoiceIngress = [s](const MeshPeer& sender) -> std::optional<AreaVoiceLink> {
        MeshRouter* mesh = s->builtMesh();
        if (mesh == nullptr) return std::nullopt;
        return mesh->areaVoiceIngress(sender);
    };
    ports.areaVoiceLinks = [s] {
        std::vector<AreaVoiceLink> links;
        MeshRouter* mesh = s->builtMesh();
        if (mesh == nullptr) return links;
        // The links come one at a time from a cursor, which is drained until next() answers none.
        MeshAreaVoiceLinks current = mesh->areaVoiceLinks();
        while (std::optional<AreaVoiceLink> link = current.next()) links.push_back(std::move(*link));
        return links;
    };
    return ports;
}

TransportPublicArea& attachPublicArea(TransportService& service) {
    auto area = std::make_unique<TransportPublicArea>(publicAreaPortsFor(service));
    // The address is taken before ownership moves into the feature registry. Moving the unique_ptr
    // does not move the object, so the returned reference holds for as long as the registry keeps
    // the feature.
    TransportPublicArea* registered = area.get();
    service.features().add(std::move(area));
    return *registered;
}

// Null when no public area has been attached to this service.
TransportPublicArea* publicAreaOf(const TransportService& service) {
    return service.features().find<TransportPublicArea>();
}

TransportPublicArea& publicAreaIn(const TransportService& service) {
    TransportPublicArea* area = publicAreaOf(service);
    if (area == nullptr) throw StateError(kTransportNotInitialized);
    return *area;
}

}  // namespace ulvox::transport
