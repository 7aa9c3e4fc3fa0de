/*
 * Builds an endpoint whose callbacks read this object's band, token and photo switch at the time
 * they are called, so a test can change them after attaching. The callbacks hold a plain pointer
 * to the runtime, which must outlive their use. The service is also held by plain pointer and must
 * still exist when changePolicy or close runs.
 */
#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"

#include <utility>

#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

FakeSociableRuntime::FakeSociableRuntime(std::optional<WaveAgeBand> startBand) : band(startBand) {
    // A raw pointer, because the network stores this function: a shared one would make it own
    // itself and never be freed.
    photos->waveSource = [network = photos.get()](const ProfilePhotoLink& link) {
        return WavePhotoChannel::sourceFor(link, *network);
    };
}

void FakeSociableRuntime::attach(transport::TransportService& service) {
    m_service = &service;
    // Set before the endpoint is attached, so the network is already there for whatever attaching
    // starts.
    service.sociable().socialPhotoNetwork = [network = photos] { return network; };
    endpoint = makeEndpoint();
    detach = service.attachSociable(endpoint);
}

std::shared_ptr<SociableEndpoint> FakeSociableRuntime::makeEndpoint() {
    auto made = std::make_shared<SociableEndpoint>();
    made->photos = photos;
    made->band = [this] { return band; };
    made->policyToken = [this] { return token; };
    made->photoFor = [this](WaveAgeBand, std::function<bool()> current) -> std::optional<ProfilePhotoSource> {
        if (!publishesPhoto) return std::nullopt;
        return ProfilePhotoSource{waveThumbnail(), std::move(current)};
    };
    return made;
}

void FakeSociableRuntime::changePolicy(std::optional<WaveAgeBand> newBand) {
    band = newBand;
    // A new object gives a new address, so the token differs even when the band stays the same.
    // Both are replaced before the service is told to refresh.
    token = std::make_shared<int>(0);
    if (m_service != nullptr) m_service->refreshSociableRequests();
}

// Waits for the detaching to finish before refreshing. Without an earlier attach it does nothing.
QCoro::Task<void> FakeSociableRuntime::close() {
    if (detach) {
        auto detaching = detach();
        co_await detaching;
    }
    if (m_service != nullptr) m_service->refreshSociableRequests();
}

}  // namespace ulvox::test
