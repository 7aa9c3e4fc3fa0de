/*
 * Makes two Noise policies that read the same clock, and keeps the latest Bluetooth field attempt
 * of a session until that session is forgotten.
 */
#include "ulvoxen_app/service/transport/core/transport_mesh_privacy.h"

#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox::transport {

TransportMeshPrivacy::TransportMeshPrivacy() = default;

TransportMeshPrivacy::~TransportMeshPrivacy() = default;

void TransportMeshPrivacy::createPolicies(ProtocolClockFunction now) {
    // The clock is copied here and moved on the next line; the other order would give this policy
    // an empty function.
    m_noisePolicy.set(std::make_shared<NoiseSessionPolicy>(now));
    m_noiseRecoveryPolicy.set(std::make_shared<NoiseRecoveryPolicy>(std::move(now)));
}

std::int64_t TransportMeshPrivacy::meshHandshakeStarts() const { return noisePolicy().granted(); }

void TransportMeshPrivacy::setFieldAttempt(const SecureSession& session, FieldAttempt attempt) {
    m_bluetoothFieldAttempts.insert_or_assign(&session, attempt);
}

std::optional<TransportMeshPrivacy::FieldAttempt> TransportMeshPrivacy::fieldAttempt(
    const SecureSession& session) const {
    const auto found = m_bluetoothFieldAttempts.find(&session);
    if (found == m_bluetoothFieldAttempts.end()) return std::nullopt;
    return found->second;
}

// The key is the session's address, so an entry left behind would be found by a later session at
// that address.
void TransportMeshPrivacy::forgetSession(const SecureSession& session) { m_bluetoothFieldAttempts.erase(&session); }

}  // namespace ulvox::transport
