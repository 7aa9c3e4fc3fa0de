// What the app invitation page takes of the transport: the app invitations
// registered on it, and the direct sessions whose changes refresh the page.
// The composition root registers the transport service's binding to it
// beside the service.
#pragma once

namespace ulvox {

namespace transport {
class TransportAppInvitations;
class TransportDirectSessions;
}  // namespace transport

class AppInvitationScreensTransport {
public:
    virtual ~AppInvitationScreensTransport() = default;

    virtual transport::TransportAppInvitations& appInvitations() const = 0;
    virtual transport::TransportDirectSessions& directSessions() const = 0;
};

}  // namespace ulvox
