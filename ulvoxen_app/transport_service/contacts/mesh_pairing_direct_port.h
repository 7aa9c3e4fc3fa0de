// The members of the direct sessions' contact pairing port that the mesh
// pairing exchange answers: whether a sociable session's request stays
// neutral, and whether the user cancelled a session's verification. The
// rest keeps the port's inert answers until the requests, consent and
// revocation take them over; their port derives from this one.
#pragma once

#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"

namespace ulvox::transport {

class MeshPairingDirectPort : public DirectPairingPort {
public:
    // The exchange must outlive the port.
    explicit MeshPairingDirectPort(MeshPairingExchange& exchange) : m_exchange(exchange) {}

    bool keepNeutralRequest(const SecureSession& session) const override {
        return m_exchange.keepNeutralRequest(session);
    }
    bool cancelledVerification(const SecureSession& session) const override {
        return m_exchange.declinedSessions.contains(&session);
    }

protected:
    MeshPairingExchange& m_exchange;
};

}  // namespace ulvox::transport
