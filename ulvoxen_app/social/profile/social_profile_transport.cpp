/*
 * Forwards the port's calls to one shared transport service. Attaching and refreshing the profile
 * and checking a public photo link go through the service's social part, which transport::socialOf
 * may give as null; each of the three settles that case its own way. The coroutines keep their own
 * reference to the service, so a suspended call does not depend on the port object.
 */
#include "ulvoxen_app/social/profile/social_profile_transport.h"

#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"

namespace ulvox {

SocialProfileTransport::~SocialProfileTransport() = default;

namespace {

// The transport's timers as a shared factory: the service owns them and
// outlives every social runtime, which it closes first.
std::shared_ptr<TimerFactory> borrowedTimers(TimerFactory& timers) {
    // The deleter does nothing, so dropping the last copy leaves the timers alone. The pointer
    // does not keep the service alive either.
    return std::shared_ptr<TimerFactory>(&timers, [](TimerFactory*) {});
}

class TransportSocialPort final : public SocialProfileTransport {
public:
    explicit TransportSocialPort(std::shared_ptr<transport::TransportService> service)
        : m_service(std::move(service)) {}

    bool closed() const override { return m_service->closed() || m_service->isClosed(); }
    std::string meshIdentityId() const override { return m_service->identity()->id(); }
    ProtocolTime now() const override { return m_service->now(); }
    std::shared_ptr<TimerFactory> timers() const override { return borrowedTimers(m_service->timers()); }
    bool registeredIn(const AppServices& services) const override {
        // Asking contains first means read runs only for a registered service. The comparison is
        // by identity, so a different transport service gives false.
        return services.contains<transport::TransportService>() &&
               services.read<transport::TransportService>() == m_service;
    }
    std::function<QCoro::Task<void>()> attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint) override {
        transport::TransportSocial* social = transport::socialOf(*m_service);
        // The caller expects a function back, so a missing social part is an error here, while
        // refreshSocialProfile just finishes.
        if (social == nullptr) throw StateError(transport::kProfileEndpointUnavailable);
        return social->profile().attach(std::move(endpoint));
    }
    QCoro::Task<void> refreshSocialProfile() override {
        // Copied before the await: the service stays alive even if this port is destroyed while
        // the refresh is suspended.
        const auto service = m_service;
        transport::TransportSocial* social = transport::socialOf(*service);
        if (social == nullptr) co_return;
        auto refreshing = social->profile().refresh();
        co_await std::move(refreshing);
    }
    bool chosenVerifiedContact(const std::string& deviceId) const override {
        const auto& book = m_service->contactBook();
        // Both must hold: a verified identity that is not an authorised contact gives false.
        return book.hasVerifiedIdentity(deviceId) && book.isAuthorizedContact(deviceId);
    }
    std::optional<ProfilePhotoSource> wavePhotoFor(const ProfilePhotoLink& link,
                                                   ProfilePhotoNetwork& photos) const override {
        // Depends on the link and the given photos alone; the held service plays no part.
        return WavePhotoChannel::sourceFor(link, photos);
    }
    std::function<QCoro::Task<void>()> attachSociable(std::shared_ptr<SociableEndpoint> endpoint) override {
        return m_service->attachSociable(std::move(endpoint));
    }
    bool canRequestWave(const std::string& deviceId) override { return m_service->canRequestWave(deviceId); }
    QCoro::Task<bool> requestWave(std::string deviceId, std::function<bool()> gestureCheck) override {
        const auto service = m_service;
        auto requesting = service->requestWave(std::move(deviceId), std::move(gestureCheck));
        co_return co_await std::move(requesting);
    }
    void refreshSociableRequests() override { m_service->refreshSociableRequests(); }
    bool ownsPublicProfilePhotoLink(const ProfilePhotoLink& link) const override {
        const transport::TransportSocial* social = transport::socialOf(*m_service);
        // Without a social part no link counts as owned, so the answer is false rather than an
        // error.
        return social != nullptr && social->photos().ownsPublicLink(link);
    }

private:
    std::shared_ptr<transport::TransportService> m_service;
};

}  // namespace

// The port shares ownership of the service. Pass a non-null one, since the forwarding calls
// dereference it unchecked.
std::shared_ptr<SocialProfileTransport> transportSocialPort(std::shared_ptr<transport::TransportService> service) {
    return std::make_shared<TransportSocialPort>(std::move(service));
}

}  // namespace ulvox
