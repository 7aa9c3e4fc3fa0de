// TransportSocial: the social profile, its photos and the contact moments
// as one feature of the transport service. It owns the three companions,
// built over the service's own state: the social profile's slot and links,
// the photo links over them, and the moments' endpoint, ports and
// receipts. Their receivers take the "profile", "profilePhoto" and
// "moment" maps, the public social-profile and photo controls and the
// moments' session scopes through the service's application dispatch, as
// they did inside it; the service's sociable companion reads the photo
// network and the moment binding from here, and its mesh private channel
// the profile's description.
//
// At shutdown the moments close before the other feature endpoints and the
// attached social-profile endpoint after them; a lost mesh Noise session
// resumes what the moments runtime keeps for the peer.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::transport {

class TransportContactMoments;
class TransportProfilePhotos;
class TransportService;
class TransportSocialProfile;

class TransportSocial final : public TransportFeature {
public:
    // The service must outlive the feature, as its registration does.
    explicit TransportSocial(TransportService& service);
    ~TransportSocial() override;
    TransportSocial(const TransportSocial&) = delete;
    TransportSocial& operator=(const TransportSocial&) = delete;

    // No wire type of the registration: the companions take their maps
    // through the application dispatch's receivers.
    FeatureRegistration registration() override;
    void meshSessionLost(const std::string& peer) override;

    TransportSocialProfile& profile() const { return *m_profile; }
    TransportProfilePhotos& photos() const { return *m_photos; }
    TransportContactMoments& moments() const { return *m_moments; }

private:
    void bindToService(TransportService& service);

    std::unique_ptr<TransportSocialProfile> m_profile;
    std::unique_ptr<TransportProfilePhotos> m_photos;
    std::unique_ptr<TransportContactMoments> m_moments;
    // The hooks left on the service's longer-lived parts read nothing of
    // the feature once it is gone.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox::transport
