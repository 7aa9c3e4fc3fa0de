/*
 * Connects the public live video to a transport service in both directions. Towards the service,
 * an adapter answers the video's questions by reading the service's current state at each call, so
 * nothing here is cached and a change shows at the next question. From the service, hooks
 * installed at attachment ask the video for its advertised notice, pass it LAN sightings, have it
 * prune old ones and stop it in the background. The registered feature owns the video, while the
 * hooks hold only a plain pointer to it, so they rely on that registration staying in place.
 */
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
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

namespace {

// The ports over the service; it outlives them.
class ServicePublicLiveVideoPorts final : public TransportPublicLiveVideo::Ports {
public:
    explicit ServicePublicLiveVideoPorts(TransportService& service) : m_service(service) {}

    // This desktop build carries local live media.
    bool liveMediaSupported() const override { return true; }
    // All three conditions must hold, so the answer is false before the mesh is built as well as
    // during shutdown and after closing.
    bool running() const override {
        return m_service.builtMesh() != nullptr && !m_service.closed() && !m_service.lifecycle().shuttingDown;
    }
    bool foreground() const override { return m_service.hasUi() && m_service.directLinks().uiForeground; }
    // A missing login service counts as no permission, so communication stays off until one is
    // present and agrees.
    bool canCommunicate() const override {
        const auto& login = m_service.dependencies().login;
        return login && login->canCommunicate();
    }
    // Without the contact access service the contacts count as restricted.
    bool restricted() const override {
        const auto& access = m_service.dependencies().contactAccess;
        return !access || access->restricted.value();
    }
    bool discoverable() const override {
        const auto& login = m_service.dependencies().login;
        return login && login->discoverable.value();
    }
    // May be null, when there is no login service; the caller has to test it before use.
    std::shared_ptr<AgeGateService> ageGate() const override {
        const auto& login = m_service.dependencies().login;
        return login ? login->ageGate() : nullptr;
    }
    // Without a community policy the notice counts as not acknowledged, unlike the mute and hide
    // checks below, where a missing policy means that nothing is muted or hidden.
    bool publicNoticeAcknowledged() const override {
        const auto& community = m_service.dependencies().communityPolicy;
        return community && community->publicNoticeAcknowledged.value();
    }
    bool lanHosting() const override { return m_service.lanPeers().lanHosting(); }
    LanTransport* lan() const override { return m_service.lanPeers().lanTransport(); }
    std::string localDeviceId() const override { return m_service.featureModel().localDeviceId(); }
    // The discovery state is checked first so that the keyring is reached only once discovery
    // exists; until then the result is null.
    std::shared_ptr<const MeshIdentity> currentAlias() const override {
        return m_service.identityState().hasDiscovery() ? m_service.discoveryIdentity().keyring().current() : nullptr;
    }
    // Before discovery exists no alias counts as the device's own.
    bool ownsAlias(const std::string& alias) const override {
        return m_service.identityState().hasDiscovery() && m_service.discoveryIdentity().keyring().owns(alias);
    }
    // Without a built mesh no alias is reported as departed, so false can also mean that nothing
    // is known yet.
    bool departed(const std::string& alias) const override {
        const MeshRouter* mesh = m_service.builtMesh();
        return mesh != nullptr && mesh->isDeparted(alias);
    }
    // The contact book is built before the router.
    bool blocked(const std::string& id) const override {
        return m_service.builtMesh() != nullptr && m_service.contactBook().blocked(id);
    }
    // The list is copied into a local first, so that begin and end belong to the same vector. The
    // match is exact: with "a" and "b" muted, "b" gives true and "B" gives false.
    bool muted(const std::string& id) const override {
        const auto& community = m_service.dependencies().communityPolicy;
        if (!community) return false;
        const std::vector<std::string> authors = community->mutedAuthors.value();
        return std::find(authors.begin(), authors.end(), id) != authors.end();
    }
    bool hidden(const std::string& contentId) const override {
        const auto& community = m_service.dependencies().communityPolicy;
        return community && community->isHidden(contentId);
    }
    // The area is looked up at each call, so one registered after this adapter was built is still
    // used.
    std::string areaAuthorId(const std::string& alias) const override {
        // The public area registered on the service names the author; none
        // registered, the alias stands for itself.
        const PublicAreaPort* area = m_service.features().find<PublicAreaPort>();
        return area != nullptr ? area->areaAuthorId(alias) : alias;
    }
    // Returns a copied snapshot, one pair for each service known now; with two services browsed it
    // holds two pairs, and later discoveries do not alter it.
    std::vector<std::pair<std::string, DnsSdDiscoveredService>> discoveredServices() const override {
        std::vector<std::pair<std::string, DnsSdDiscoveredService>> services;
        for (const auto& [key, found] : m_service.lanBrowsing().services()) services.emplace_back(key, found);
        return services;
    }
    QCoro::Task<void> refreshAdvertisement() override { return m_service.lanDiscovery().refreshHostAnnouncement(); }
    // The work runs under the service lifecycle's task owner, not under the caller.
    void start(std::function<QCoro::Task<void>()> work) override { m_service.lifecycle().tasks().start(std::move(work)); }
    // With no logging service the warning is dropped silently, so a warning must never be the only
    // sign of a failure.
    void warn(const std::string& text) override {
        if (m_service.dependencies().logging) m_service.dependencies().logging->logger().warning(text);
    }

private:
    TransportService& m_service;
};

}  // namespace

// The adapter keeps a reference to the service and owns none of it, so it must be destroyed before
// the service is.
std::unique_ptr<TransportPublicLiveVideo::Ports> publicLiveVideoPorts(TransportService& service) {
    return std::make_unique<ServicePublicLiveVideoPorts>(service);
}

PublicLiveVideoFeature::PublicLiveVideoFeature(std::unique_ptr<TransportPublicLiveVideo> video)
    : m_video(std::move(video)) {}

PublicLiveVideoFeature::~PublicLiveVideoFeature() = default;

// Waits for the stop to finish, so closing the feature completes only after the hosted video's
// stop has.
QCoro::Task<void> PublicLiveVideoFeature::close() {
    auto stopping = m_video->stopHostedPublicLiveVideo();
    co_await stopping;
}

TransportPublicLiveVideo& attachPublicLiveVideo(TransportService& service) {
    auto video = std::make_unique<TransportPublicLiveVideo>(publicLiveVideoPorts(service));
    // Kept because the move into the feature empties the owning pointer; the address stays valid
    // while the registration holds the feature.
    TransportPublicLiveVideo* raw = video.get();
    // Registered first: the hooks below reach it only once the registration
    // owns it.
    service.features().add(std::make_unique<PublicLiveVideoFeature>(std::move(video)));

    // The hosted video's notice rides in the LAN advertisement.
    service.lanDiscovery().featureAttributes = [raw] {
        // Stays empty when there is no notice to advertise; otherwise it gets exactly one entry,
        // the live video key with the notice as its value.
        LanAttributes attributes;
        if (std::optional<std::string> notice = raw->advertisedNotice()) {
            attributes.emplace_back(kLiveVideoAttribute, std::move(*notice));
        }
        return attributes;
    };
    // The two LAN hooks are assigned directly and replace whatever was set before, whereas the
    // background hook is chained and keeps the earlier step.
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

// Null until the public live video has been attached. The pointer is borrowed from the registered
// feature and must not be deleted or kept beyond it.
TransportPublicLiveVideo* publicLiveVideoOf(const TransportService& service) {
    const auto* feature = service.features().find<PublicLiveVideoFeature>();
    return feature != nullptr ? &feature->video() : nullptr;
}

}  // namespace ulvox::transport
