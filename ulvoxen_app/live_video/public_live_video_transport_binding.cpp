#include "ulvoxen_app/live_video/public_live_video_transport_binding.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/live_video/live_video_transport_life.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/feature/transport_public_area.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

TransportPublicLiveVideo::Ports publicLiveVideoPorts(TransportService& service) {
    TransportService* s = &service;
    TransportPublicLiveVideo::Ports ports;
    // This desktop build carries local live media.
    ports.liveMediaSupported = [] { return true; };
    ports.running = [s] { return s->builtMesh() != nullptr && !s->closed() && !s->lifecycle().shuttingDown; };
    ports.foreground = [s] { return s->hasUi() && s->directLinks().uiForeground; };
    ports.canCommunicate = [s] {
        const auto& login = s->dependencies().login;
        return login && login->canCommunicate();
    };
    // Without the contact access service the contacts count as restricted.
    ports.restricted = [s] {
        const auto& access = s->dependencies().contactAccess;
        return !access || access->restricted.value();
    };
    ports.discoverable = [s] {
        const auto& login = s->dependencies().login;
        return login && login->discoverable.value();
    };
    ports.ageGate = [s]() -> std::shared_ptr<AgeGateService> {
        const auto& login = s->dependencies().login;
        return login ? login->ageGate() : nullptr;
    };
    ports.publicNoticeAcknowledged = [s] {
        const auto& community = s->dependencies().communityPolicy;
        return community && community->publicNoticeAcknowledged.value();
    };
    ports.lanHosting = [s] { return s->lanPeers().lanHosting(); };
    ports.lan = [s] { return s->lanPeers().lanTransport(); };
    ports.localDeviceId = [s] { return s->featureModel().localDeviceId(); };
    ports.currentAlias = [s]() -> std::shared_ptr<const MeshIdentity> {
        return s->identityState().hasDiscovery() ? s->discoveryIdentity().keyring().current() : nullptr;
    };
    ports.ownsAlias = [s](const std::string& alias) {
        return s->identityState().hasDiscovery() && s->discoveryIdentity().keyring().owns(alias);
    };
    ports.departed = [s](const std::string& alias) {
        const MeshRouter* mesh = s->builtMesh();
        return mesh != nullptr && mesh->isDeparted(alias);
    };
    // The contact book is built before the router.
    ports.blocked = [s](const std::string& id) { return s->builtMesh() != nullptr && s->contactBook().blocked(id); };
    ports.muted = [s](const std::string& id) {
        const auto& community = s->dependencies().communityPolicy;
        if (!community) return false;
        const std::vector<std::string> muted = community->mutedAuthors.value();
        return std::find(muted.begin(), muted.end(), id) != muted.end();
    };
    ports.hidden = [s](const std::string& contentId) {
        const auto& community = s->dependencies().communityPolicy;
        return community && community->isHidden(contentId);
    };
    ports.areaAuthorId = [s](const std::string& alias) { return s->publicArea().areaAuthorId(alias); };
    ports.discoveredServices = [s] {
        std::vector<std::pair<std::string, DnsSdDiscoveredService>> services;
        for (const auto& [key, found] : s->lanBrowsing().services()) services.emplace_back(key, found);
        return services;
    };
    ports.refreshAdvertisement = [s] { return s->lanDiscovery().refreshHostAnnouncement(); };
    ports.start = [s](std::function<QCoro::Task<void>()> work) { s->lifecycle().tasks().start(std::move(work)); };
    ports.warn = [s](const std::string& text) {
        if (s->dependencies().logging) s->dependencies().logging->logger().warning(text);
    };
    return ports;
}

PublicLiveVideoFeature::PublicLiveVideoFeature(std::unique_ptr<TransportPublicLiveVideo> video)
    : m_video(std::move(video)) {}

PublicLiveVideoFeature::~PublicLiveVideoFeature() = default;

QCoro::Task<void> PublicLiveVideoFeature::close() {
    auto stopping = m_video->stopHostedPublicLiveVideo();
    co_await stopping;
}

TransportPublicLiveVideo& attachPublicLiveVideo(TransportService& service) {
    auto video = std::make_unique<TransportPublicLiveVideo>(publicLiveVideoPorts(service));
    TransportPublicLiveVideo* raw = video.get();
    // Registered first: the hooks below reach it only once the registration
    // owns it.
    service.features().add(std::make_unique<PublicLiveVideoFeature>(std::move(video)));

    // The hosted video's notice rides in the LAN advertisement.
    service.lanDiscovery().featureAttributes = [raw] {
        LanAttributes attributes;
        if (std::optional<std::string> notice = raw->advertisedNotice()) {
            attributes.emplace_back(kLiveVideoAttribute, std::move(*notice));
        }
        return attributes;
    };
    TransportLifeHooks& life = service.lifeHooks();
    life.observeLanService = [raw](const std::string& key, const DnsSdDiscoveredService& discovered) {
        raw->observeLiveVideo(key, discovered);
    };
    life.pruneLanObservations = [raw] { raw->pruneLiveVideoObservations(); };
    // Nobody films for the public once the interface leaves the foreground.
    stopWhenBackgrounded(
        service, [raw] { return raw->hostedPublicLiveVideo() != nullptr; },
        [raw] { return raw->stopHostedPublicLiveVideo(); });
    return *raw;
}

TransportPublicLiveVideo* publicLiveVideoOf(const TransportService& service) {
    const auto* feature = service.features().find<PublicLiveVideoFeature>();
    return feature != nullptr ? &feature->video() : nullptr;
}

}  // namespace ulvox::transport
