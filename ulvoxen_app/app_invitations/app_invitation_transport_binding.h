// The app invitations bound to a transport service: their ports read the
// service's own state (its life, the login and age gate, the identities,
// the LAN transport, the in-person window and the sessions the contact
// check scans); the service's in-person window, foreground and fast lanes
// reach them through its hooks. They take part in the transport through the
// feature registration, which owns them.
#pragma once

#include "ulvoxen_app/app_invitations/transport_app_invitations.h"

namespace ulvox::transport {

class TransportService;

// The service must outlive the ports. On Linux no sharing backend is bound:
// the platform cannot host a Wi-Fi network for an application.
TransportAppInvitations::Ports appInvitationPortsFor(TransportService& service);

// Builds the app invitations over `service`, hooks them to its in-person
// window, foreground and file lanes, and registers them; the registration
// owns them. The composition attaches them before the service initialises.
TransportAppInvitations& attachAppInvitations(TransportService& service);
// The ones registered on the service, or none.
TransportAppInvitations* appInvitationsOf(const TransportService& service);

}  // namespace ulvox::transport
