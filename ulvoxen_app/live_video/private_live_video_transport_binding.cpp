/*
 * Builds the private live video from the service's own parts, hands it to a feature that owns it,
 * and finds it again later through the feature registry.
 */
#include "ulvoxen_app/live_video/private_live_video_transport_binding.h"

#include <string>
#include <utility>

#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

PrivateLiveVideoFeature::PrivateLiveVideoFeature(std::unique_ptr<TransportPrivateLiveVideo> video)
    : m_video(std::move(video)) {}

PrivateLiveVideoFeature::~PrivateLiveVideoFeature() = default;

TransportPrivateLiveVideo& attachPrivateLiveVideo(TransportService& service) {
    TransportService* s = &service;
    auto video = std::make_unique<TransportPrivateLiveVideo>(TransportPrivateLiveVideo::Ports{
        service.dependencies(), service, service, service, service.directSessions(), service.featureModel(),
        [s](const std::string& contactId) { return s->hasExpiredConversationConsent(contactId); },
        &service.directFeatures().liveVideo});
    // Taken before the move below empties the pointer; the object itself stays where it is, so the
    // reference holds for as long as the registered feature does.
    TransportPrivateLiveVideo& registered = *video;
    service.features().add(std::make_unique<PrivateLiveVideoFeature>(std::move(video)));
    return registered;
}

// Returns null while no such feature is registered, so callers must test the result.
TransportPrivateLiveVideo* privateLiveVideoOf(const TransportService& service) {
    const auto* feature = service.features().find<PrivateLiveVideoFeature>();
    return feature != nullptr ? &feature->video() : nullptr;
}

}  // namespace ulvox::transport
