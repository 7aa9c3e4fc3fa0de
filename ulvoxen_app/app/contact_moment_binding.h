// The moment runtime's transport port over the application's services: the
// transport service's moment binding and the connection service's
// readiness events; and the moments' contact directory over the transport's
// contact book and finding revisions, the block list and the community
// policy.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class ContactMomentTransport;
class MomentContactDirectory;

// Reads the transport service and the connection service from the registry.
std::shared_ptr<ContactMomentTransport> contactMomentTransport(AppServices& services);

// Reads the transport service, and the block list, the community policy and
// the devices controller where the graph holds them. A transport not yet
// started knows no contacts. Blocking goes through the devices controller
// (which also ends the person's sessions), else the block list.
std::shared_ptr<MomentContactDirectory> momentContactDirectory(AppServices& services);

}  // namespace ulvox
