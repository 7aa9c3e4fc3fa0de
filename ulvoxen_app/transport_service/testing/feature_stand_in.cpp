#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {

FeatureStandIn::FeatureStandIn(transport::TransportFeatures& registry, std::string type, Receive receive)
    : m_registry(registry), m_type(std::move(type)), m_receive(std::move(receive)) {
    const auto owner = m_registry.m_owners.find(m_type);
    if (owner == m_registry.m_owners.end()) throw StateError("Feature wire type not registered: " + m_type);
    owner->second.receiver = this;
}

FeatureStandIn::~FeatureStandIn() {
    const auto owner = m_registry.m_owners.find(m_type);
    if (owner != m_registry.m_owners.end() && owner->second.receiver == this) owner->second.receiver = nullptr;
}

QCoro::Task<void> FeatureStandIn::receive(transport::FeatureFrame frame) {
    auto receiving = m_receive(std::move(frame));
    co_await receiving;
}

WireTypeOwner::WireTypeOwner(std::string type, transport::FeatureAdmission admission)
    : m_type(std::move(type)), m_admission(std::move(admission)) {}

// Hands out a pointer to this object as the receiver, so it must live as long as the registration
// is used.
transport::FeatureRegistration WireTypeOwner::registration() {
    return {"Owner of " + m_type, {{m_type, m_admission, this}}};
}

// The unreachable co_return makes this a coroutine, so the refusal arrives through the task.
QCoro::Task<void> WireTypeOwner::receive(transport::FeatureFrame) {
    throw MessageAdmissionCancelled();
    co_return;
}

transport::FeatureAdmission sessionOnlyAdmission() {
    transport::FeatureAdmission rule;
    rule.ingress = {transport::FeatureIngress::meshSession, transport::FeatureIngress::bluetoothSession,
                    transport::FeatureIngress::directSession};
    rule.consent = transport::FeatureConsent::feature;
    rule.maximumPayload = 1024;
    rule.refusal = transport::FeatureRefusal::cancel;
    // The sealed path is named as refused, while the fast lane appears in neither list.
    rule.refused = transport::FeatureIngresses{transport::FeatureIngress::meshSealed};
    return rule;
}

// Unlike the rule above, this one admits the sealed path and the fast lane and leaves refused at
// its default.
transport::FeatureAdmission everyPathAdmission() {
    transport::FeatureAdmission rule;
    rule.ingress = {transport::FeatureIngress::meshSession, transport::FeatureIngress::bluetoothSession,
                    transport::FeatureIngress::meshSealed, transport::FeatureIngress::directSession,
                    transport::FeatureIngress::fastLane};
    rule.consent = transport::FeatureConsent::contact;
    rule.maximumPayload = transport::kCarrierBounded;
    rule.refusal = transport::FeatureRefusal::silent;
    return rule;
}

// Defined here so the registeredFeature template can throw without its header including the error
// types.
void throwFeatureNotRegistered() { throw StateError("Feature not registered"); }

}  // namespace ulvox::test
