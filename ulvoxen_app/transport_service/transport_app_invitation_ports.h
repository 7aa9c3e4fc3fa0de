// The app invitation companion's ports bound to the transport service's
// own state: its life, the login and age gate, the identities, the LAN
// transport, the in-person window and the sessions the contact check scans.
#pragma once

#include "ulvoxen_app/transport_service/feature/transport_app_invitations.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the ports. On Linux no sharing backend is bound:
// the platform cannot host a Wi-Fi network for an application.
TransportAppInvitations::Ports appInvitationPortsFor(TransportService& service);

}  // namespace ulvox::transport
