// A sociable runtime for the wave tests: it holds the social profile's photo
// network (a fake serving a fixed thumbnail) with the wave channel's source
// lookup, a band and a policy token the test sets, the published photo,
// and attaches and detaches one endpoint to a transport service the way
// the social profile's runtime does.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroTask>

#include "ulvoxen_app/testing/fake_profile_photo_network.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"

namespace ulvox::test {

class FakeSociableRuntime {
public:
    explicit FakeSociableRuntime(std::optional<WaveAgeBand> startBand = WaveAgeBand::adults) : band(startBand) {
        photos->waveSource = [network = photos.get()](const ProfilePhotoLink& link) {
            return WavePhotoChannel::sourceFor(link, *network);
        };
    }

    // Makes the endpoint and attaches it; the service's social profile gives
    // this runtime's network.
    void attach(transport::TransportService& service) {
        m_service = &service;
        service.sociable().socialPhotoNetwork = [network = photos] { return network; };
        endpoint = makeEndpoint();
        detach = service.attachSociable(endpoint);
    }

    std::shared_ptr<SociableEndpoint> makeEndpoint() {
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

    // A change of mode, account, permission, restriction or age decision.
    void changePolicy(std::optional<WaveAgeBand> newBand) {
        band = newBand;
        token = std::make_shared<int>(0);
        if (m_service != nullptr) m_service->refreshSociableRequests();
    }

    QCoro::Task<void> close() {
        if (detach) {
            auto detaching = detach();
            co_await detaching;
        }
        if (m_service != nullptr) m_service->refreshSociableRequests();
    }

    std::shared_ptr<FakeProfilePhotoNetwork> photos = std::make_shared<FakeProfilePhotoNetwork>();
    std::optional<WaveAgeBand> band;
    std::shared_ptr<const void> token = std::make_shared<int>(0);
    bool publishesPhoto = true;
    std::shared_ptr<SociableEndpoint> endpoint;
    std::function<QCoro::Task<void>()> detach;

private:
    transport::TransportService* m_service = nullptr;
};

}  // namespace ulvox::test
