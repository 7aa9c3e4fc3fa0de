// The transport service's slot for the social-profile endpoint: at most one
// endpoint attached at a time, the revision that every detach raises (so
// that public links made under the old endpoint stop being current), the
// photo network the endpoint carries for the sociable waves, and the close
// of the attached endpoint when the service shuts down.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QCoroTask>

namespace ulvox {

class ProfilePhotoNetwork;
class SocialProfileEndpoint;

namespace transport {

inline constexpr const char* kProfileEndpointUnavailable = "Profile endpoint unavailable";

class TransportSocialProfile {
public:
    struct Ports {
        // The service is closed or disposed.
        std::function<bool()> serviceClosed;
    };

    explicit TransportSocialProfile(Ports ports);
    ~TransportSocialProfile();
    TransportSocialProfile(const TransportSocialProfile&) = delete;
    TransportSocialProfile& operator=(const TransportSocialProfile&) = delete;

    // StateError kProfileEndpointUnavailable when the service is closed or
    // an endpoint is attached. The detach callback empties the slot when it
    // still holds this endpoint (raising the revision) and then, in every
    // case, waits for the endpoint's close.
    std::function<QCoro::Task<void>()> attach(std::shared_ptr<SocialProfileEndpoint> endpoint);

    const std::shared_ptr<SocialProfileEndpoint>& endpoint() const { return m_endpoint; }
    std::int64_t endpointRevision() const { return m_revision; }
    // The attached endpoint's photo network, or none.
    std::shared_ptr<ProfilePhotoNetwork> photos() const;
    bool attached() const;
    bool publicPhotosEnabled() const;

    // At shutdown: closes the attached endpoint, waits for it and empties
    // the slot.
    QCoro::Task<void> close();

private:
    Ports m_ports;
    std::shared_ptr<SocialProfileEndpoint> m_endpoint;
    std::int64_t m_revision = 0;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace transport
}  // namespace ulvox
