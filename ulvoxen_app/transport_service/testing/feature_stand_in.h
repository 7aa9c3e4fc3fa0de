// FeatureStandIn: a test's stand-in for the receiver of a registered wire
// type. While it lives, the maps its owner's rule admits reach the stand-in
// in place of the feature, under the owner's own rule; once it went, the
// type stays its owner's with no receiver, so the rule's refusal answers
// every map of it, as if the feature were not there. It must not outlive
// the registry.
//
// registeredFeature: a registered feature of a class, which a test reaches
// the way the composition does.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/transport_service/core/transport_features.h"

namespace ulvox::test {

class FeatureStandIn final : public transport::FeatureReceiver {
public:
    using Receive = std::function<QCoro::Task<void>(transport::FeatureFrame frame)>;

    // StateError "Feature wire type not registered: <type>" when nobody owns
    // the type.
    FeatureStandIn(transport::TransportFeatures& registry, std::string type, Receive receive);
    ~FeatureStandIn();
    FeatureStandIn(const FeatureStandIn&) = delete;
    FeatureStandIn& operator=(const FeatureStandIn&) = delete;

    QCoro::Task<void> receive(transport::FeatureFrame frame) override;

private:
    transport::TransportFeatures& m_registry;
    std::string m_type;
    Receive m_receive;
};

[[noreturn]] void throwFeatureNotRegistered();

// StateError "Feature not registered" when none of the class is.
template <typename Feature>
Feature& registeredFeature(const transport::TransportFeatures& registry) {
    Feature* feature = registry.find<Feature>();
    if (feature == nullptr) throwFeatureNotRegistered();
    return *feature;
}

}  // namespace ulvox::test
