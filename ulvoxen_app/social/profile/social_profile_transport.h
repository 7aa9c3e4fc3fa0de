// What the social runtimes use of the transport service, as one port: its
// life, its identity, its clock and timers, the two endpoint slots, the
// announcement, waves and the public photo links. TransportSocialPort is the
// transport service's own; tests give a port of their own.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/social/profile_photo_link.h"

namespace ulvox {

class AppServices;
class ProfilePhotoNetwork;
class SociableEndpoint;
class SocialProfileEndpoint;
class TimerFactory;

namespace transport {
class TransportService;
}

class SocialProfileTransport {
public:
    virtual ~SocialProfileTransport();

    // Closed or shutting down.
    virtual bool closed() const = 0;
    // The id of the mesh identity; fails before the service is initialised.
    virtual std::string meshIdentityId() const = 0;
    virtual ProtocolTime now() const = 0;
    virtual std::shared_ptr<TimerFactory> timers() const = 0;
    // Whether it is the transport service registered in `services`.
    virtual bool registeredIn(const AppServices& services) const = 0;

    // StateError "Profile endpoint unavailable" when closing or taken.
    virtual std::function<QCoro::Task<void>()> attachSocialProfile(std::shared_ptr<SocialProfileEndpoint> endpoint) = 0;
    // Announces the local profile again.
    virtual QCoro::Task<void> refreshSocialProfile() = 0;
    // The device has a verified identity and is an authorised contact.
    virtual bool chosenVerifiedContact(const std::string& deviceId) const = 0;
    // The photo a wave link serves, from the wave photo channel over `photos`.
    virtual std::optional<ProfilePhotoSource> wavePhotoFor(const ProfilePhotoLink& link,
                                                           ProfilePhotoNetwork& photos) const = 0;

    // StateError "Sociable endpoint unavailable" when closing or taken.
    virtual std::function<QCoro::Task<void>()> attachSociable(std::shared_ptr<SociableEndpoint> endpoint) = 0;
    virtual bool canRequestWave(const std::string& deviceId) = 0;
    virtual QCoro::Task<bool> requestWave(std::string deviceId, std::function<bool()> gestureCheck) = 0;
    virtual void refreshSociableRequests() = 0;

    // The link is a current public profile photo link of this transport.
    virtual bool ownsPublicProfilePhotoLink(const ProfilePhotoLink& link) const = 0;
};

// The port over the transport service, which must outlive it.
std::shared_ptr<SocialProfileTransport> transportSocialPort(std::shared_ptr<transport::TransportService> service);

}  // namespace ulvox
