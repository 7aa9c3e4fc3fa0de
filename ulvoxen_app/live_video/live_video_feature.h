// Live video's entry in the transport's feature registration: no private
// wire types of its own (the transport admits the live-video signals and
// invitations of direct sessions and hands them to the surface's ports),
// a suspend step that ends the open screen's session when the application
// leaves the foreground, and a close step that closes it.
#pragma once

#include <functional>
#include <memory>

#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox {

class LiveVideoSurface;

class LiveVideoFeature final : public transport::TransportFeature {
public:
    // The surface of the live video screen while one is open.
    explicit LiveVideoFeature(std::function<std::shared_ptr<LiveVideoSurface>()> openSurface)
        : m_openSurface(std::move(openSurface)) {}

    transport::FeatureRegistration registration() override { return {"liveVideo", {}}; }
    void suspend() override;
    QCoro::Task<void> close() override;

private:
    std::function<std::shared_ptr<LiveVideoSurface>()> m_openSurface;
};

}  // namespace ulvox
