/*
 * Connects the group live video to the transport service. liveVideoPorts() wraps what the video
 * needs to know or do in closures that ask the service at each call, so a login, engine or
 * identity that changes later is seen without rewiring. attachGroupLiveVideo() builds the video
 * over these ports, gives it to the service's feature registry, and then points the group engine's
 * and the life cycle's hooks at it. groupLiveVideoOf() finds it again through the registry.
 */
#include "ulvoxen_app/live_video/group_live_video_transport_binding.h"

#include <memory>
#include <utility>

#include <QCoroTask>
#include <QDate>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/live_video/live_video_transport_life.h"
#include "ulvoxen_app/live_video/public_live_video_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_group_start.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// Null without a login, or when the login has no age gate; callers must check.
std::shared_ptr<AgeGateService> registeredAgeGate(const TransportService& service) {
    const auto& login = service.dependencies().login;
    return login ? login->ageGate() : nullptr;
}

// Asks hasEngine() before taking the engine and returns shared ownership, so a caller can keep the
// engine through its own work even if the service lets go of it.
std::shared_ptr<PrivateGroupEngine> groupEngineOf(const TransportService& service) {
    return service.groupState().hasEngine() ? service.groupState().sharedEngine() : nullptr;
}

// The closures keep a plain pointer to the service and do not extend its life, so the ports must
// not be called once the service is gone.
TransportGroupLiveVideo::Ports liveVideoPorts(TransportService& service) {
    TransportService* s = &service;
    TransportGroupLiveVideo::Ports ports;
    ports.usable = [s] {
        // This desktop build carries local live media.
        const auto& login = s->dependencies().login;
        const std::shared_ptr<AgeGateService> gate = registeredAgeGate(*s);
        // Every condition must hold at the moment of the call: the service started and open, an
        // interface in the foreground, the groups ready, a login that may communicate, and a
        // settled age decision. The null checks stand before the uses of login and gate, so their
        // order matters.
        return s->lifecycle().started && !s->closed() && s->hasUi() && s->directLinks().uiForeground &&
               s->groupState().groupsReady() && login && login->canCommunicate() && gate && gate->decisionSettled();
    };
    ports.captureBinding = [s](const std::string& groupId) -> std::optional<GroupTalkieBinding> {
        const auto engine = groupEngineOf(*s);
        // No engine gives the same answer as an engine without a binding for the group: none.
        return engine ? engine->captureTalkieBinding(groupId) : std::nullopt;
    };
    ports.rosterMember = [s](const std::string& groupId, const std::string& memberId) -> std::optional<PeerProfile> {
        const auto engine = groupEngineOf(*s);
        const GroupRecord* record = engine ? engine->committedGroups().find(groupId) : nullptr;
        // Three ways to have no member: the group is not among the committed ones, its record is
        // empty, or the roster lacks the id. The second test must come before the record is
        // followed.
        if (record == nullptr || !*record || !(*record)->hasRosterEntry(memberId)) return std::nullopt;
        const PeerProfile* member = (*record)->member(memberId);
        // Returned as a copy, so the caller holds no pointer into the engine's records.
        return member != nullptr ? std::optional<PeerProfile>(*member) : std::nullopt;
    };
    ports.blocked = [s](const std::string& id) { return s->contactBook().blocked(id); };
    ports.restricted = [s] { return s->featureModel().contactsRestricted(); };
    ports.verified = [s](const std::string& id) { return s->contactBook().hasVerifiedIdentity(id); };
    ports.authorized = [s](const std::string& id) { return s->contactBook().isAuthorizedContact(id); };
    ports.localDeviceId = [s] { return s->featureModel().localDeviceId(); };
    // Handed out as a pointer to void: the receiver can hold it or compare it with another, but
    // cannot read the gate through it.
    ports.ageGate = [s]() -> std::shared_ptr<const void> { return registeredAgeGate(*s); };
    // Folds the decision into one text, so that comparing two texts shows whether the access value
    // or the birth date changed. Access value 2 with the birth date 1 May 2010 gives
    // "2|2010-05-01", without a birth date "2|", and without a gate an empty text.
    ports.ageDecision = [s] {
        const std::shared_ptr<AgeGateService> gate = registeredAgeGate(*s);
        if (!gate) return std::string();
        std::string value = std::to_string(static_cast<int>(gate->access.value())) + '|';
        if (const auto birth = gate->birthDate.value()) value += birth->toString(Qt::ISODate).toStdString();
        return value;
    };
    ports.currentAlias = [s]() -> std::shared_ptr<const MeshIdentity> {
        // The discovery identity is read only after hasDiscovery() confirms it; until then there
        // is no current alias.
        return s->identityState().hasDiscovery() ? s->discoveryIdentity().keyring().current() : nullptr;
    };
    ports.lan = [s] { return s->lanPeers().lanTransport(); };
    // A viewer passes the public live video's peer rule, read over the
    // same service whether or not the public live video is registered.
    ports.videoPeerAllowed = [peers = std::shared_ptr<const TransportPublicLiveVideo::Ports>(
                                  publicLiveVideoPorts(service))](const std::string& alias) {
        return TransportPublicLiveVideo::peerAllowed(*peers, alias);
    };
    ports.sendInvitation = [s](std::string groupId, GroupLiveVideoInvitation invitation, std::function<bool()> current,
                               TransportGroupLiveVideo::MemberFilter include) -> QCoro::Task<void> {
        // The engine stays while its send runs, whatever happens meanwhile.
        const std::shared_ptr<PrivateGroupEngine> engine = groupEngineOf(*s);
        // Without an engine the invitation cannot go out, and the caller learns of it as a
        // cancelled admission, not as a silent success.
        if (!engine) throw MessageAdmissionCancelled();
        auto sending = engine->sendLiveVideoInvitation(std::move(groupId), std::move(invitation), std::move(current),
                                                       std::move(include));
        co_await sending;
    };
    ports.localProfile = [s] { return s->localProfile(); };
    ports.deviceIdentity = [s]() -> std::shared_ptr<const MeshIdentity> { return s->identity(); };
    // The work belongs to the life cycle's task owner, not to the caller that starts it.
    ports.start = [s](std::function<QCoro::Task<void>()> work) { s->lifecycle().tasks().start(std::move(work)); };
    // Logging is optional; without it the warning is dropped.
    ports.warn = [s](const std::string& text) {
        if (s->dependencies().logging) s->dependencies().logging->logger().warning(text);
    };
    return ports;
}

}  // namespace

GroupLiveVideoFeature::GroupLiveVideoFeature(std::unique_ptr<TransportGroupLiveVideo> video)
    : m_video(std::move(video)) {}

GroupLiveVideoFeature::~GroupLiveVideoFeature() = default;

TransportGroupLiveVideo& attachGroupLiveVideo(TransportService& service) {
    auto video = std::make_unique<TransportGroupLiveVideo>(liveVideoPorts(service));
    // Taken before the unique pointer is moved into the feature, after which video is empty. The
    // hooks capture this raw pointer, so they rely on the registered feature staying alive.
    TransportGroupLiveVideo* raw = video.get();
    TransportService* s = &service;
    // Registered first: the hooks below reach it only once the registration
    // owns it.
    service.features().add(std::make_unique<GroupLiveVideoFeature>(std::move(video)));

    // A reference, not a copy: the hooks set below must land in the service's own group start.
    TransportGroupStart::LiveVideoHooks& engine = service.groupStart().liveVideo;
    // Passes everything on by move, including the check that tells whether the invitation is still
    // current, so the video can ask it later.
    engine.receiveInvitation = [raw](std::string groupId, PeerProfile sender, GroupLiveVideoInvitation invitation,
                                     std::function<bool()> current) {
        raw->receiveGroupLiveVideoInvitation(std::move(groupId), std::move(sender), std::move(invitation),
                                             std::move(current));
    };
    // This direction does not touch the group live video: an invitation for a gathering goes out
    // through the service's gatherings, which are looked up when it is sent.
    engine.sendGatheringInvitation = [s](std::string groupId, PeerProfile member, Bytes invitation,
                                         std::function<bool()> current) {
        return s->gatherings().sendGatheringVideoInvitation(std::move(groupId), std::move(member),
                                                            std::move(invitation), std::move(current));
    };

    TransportLifeHooks& life = service.lifeHooks();
    // Lets the service's life cycle close a hosted video and await the end of it.
    life.closeGroupLiveVideo = [raw] { return raw->closeHostedGroupLiveVideo(); };
    // Nobody films for the group once the interface leaves the foreground.
    stopWhenBackgrounded(
        service, [raw] { return raw->hostedGroupLiveVideo() != nullptr; },
        [raw] { return raw->closeHostedGroupLiveVideo(); });
    // The registry keeps the ownership; the caller gets a reference and must not delete it.
    return *raw;
}

// Null when no group live video was attached to this service, so callers must check before use.
TransportGroupLiveVideo* groupLiveVideoOf(const TransportService& service) {
    const auto* feature = service.features().find<GroupLiveVideoFeature>();
    return feature != nullptr ? &feature->video() : nullptr;
}

}  // namespace ulvox::transport
