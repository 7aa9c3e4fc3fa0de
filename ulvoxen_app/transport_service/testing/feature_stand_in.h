// FeatureStandIn: a test's stand-in for the receiver of a registered wire
// type. While it lives, the maps its owner's rule admits reach the stand-in
// in place of the feature, under the owner's own rule; once it went, the
// type stays its owner's with no receiver, so the rule's refusal answers
// every map of it, as if the feature were not there. It must not outlive
// the registry.
//
// registeredFeature: a registered feature of a class, which a test reaches
// the way the composition does.
//
// WireTypeOwner: a feature of a library above the transport as the
// dispatch's own tests register it in its place: it owns one wire type under
// the rule given and refuses every map that reaches it.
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

// Refuses what reaches it with MessageAdmissionCancelled, as a feature
// answers a map it does not take; a FeatureStandIn takes its receiver's
// place to see what the dispatch hands on.
class WireTypeOwner final : public transport::TransportFeature, public transport::FeatureReceiver {
public:
    WireTypeOwner(std::string type, transport::FeatureAdmission admission);

    transport::FeatureRegistration registration() override;
    QCoro::Task<void> receive(transport::FeatureFrame frame) override;

private:
    std::string m_type;
    transport::FeatureAdmission m_admission;
};

// The rule of a type taken only over a contact's sessions (routed, over a
// direct Bluetooth link, or as a routed frame of a direct session), whose
// feature checks its senders itself and which a sealed packet may not
// carry, such as the private reactions' "reaction"; a fast lane's map of the
// type is not the feature's.
transport::FeatureAdmission sessionOnlyAdmission();
// The rule of a type every path may carry from a consented contact, whose
// feature bounds the payload itself and drops in silence what it does not
// admit, such as the baby monitor's "babyMonitor".
transport::FeatureAdmission everyPathAdmission();

[[noreturn]] void throwFeatureNotRegistered();

// StateError "Feature not registered" when none of the class is.
template <typename Feature>
Feature& registeredFeature(const transport::TransportFeatures& registry) {
    Feature* feature = registry.find<Feature>();
    if (feature == nullptr) throwFeatureNotRegistered();
    return *feature;
}

}  // namespace ulvox::test
