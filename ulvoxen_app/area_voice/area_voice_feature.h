// The area voice service's entry in the transport's feature registration:
// no private wire types of its own (its controls arrive through the area
// voice receivers of the public area), and a close step that closes the
// service's transfer with the transport.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox {

class AreaVoiceService;

class AreaVoiceFeature final : public transport::TransportFeature {
public:
    explicit AreaVoiceFeature(std::weak_ptr<AreaVoiceService> service) : m_service(std::move(service)) {}

    transport::FeatureRegistration registration() override { return {"areaVoice", {}}; }
    QCoro::Task<void> close() override;

private:
    std::weak_ptr<AreaVoiceService> m_service;
};

}  // namespace ulvox
