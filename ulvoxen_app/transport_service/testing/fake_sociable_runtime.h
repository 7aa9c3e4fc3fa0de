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

#include "ulvoxen_app/transport_service/testing/fake_profile_photo_network.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"

namespace ulvox::transport {
class TransportService;
}  // namespace ulvox::transport

namespace ulvox::test {

class FakeSociableRuntime {
public:
    explicit FakeSociableRuntime(std::optional<WaveAgeBand> startBand = WaveAgeBand::adults);

    // Makes the endpoint and attaches it; the service's social profile gives
    // this runtime's network.
    void attach(transport::TransportService& service);

    std::shared_ptr<SociableEndpoint> makeEndpoint();

    // A change of mode, account, permission, restriction or age decision.
    void changePolicy(std::optional<WaveAgeBand> newBand);

    QCoro::Task<void> close();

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
