// The contact trust companion as the transport service builds it: its
// hooks bound to the service's core, user interface probes, mesh router,
// LAN transport, discovery identity, contact book and pairing requests, and
// the pairing's, the contact host's and the life's hooks that wait for its
// identity changes and in-person window bound back to them.
#pragma once

#include <memory>

#include "ulvoxen_app/transport_service/transport_contact_trust.h"

namespace ulvox::transport {

class TransportService;

// Built after the pairing; the service must outlive the companion.
std::unique_ptr<TransportContactTrust> makeContactTrust(TransportService& service);
// The hooks elsewhere in the service that answer from the companion.
void attachContactTrust(TransportContactTrust& trust, TransportService& service);

}  // namespace ulvox::transport
