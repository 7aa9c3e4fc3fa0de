// The moment runtime's transport port over the application's services: the
// transport service's moment binding and the connection service's
// readiness events.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class ContactMomentTransport;

// Reads the transport service and the connection service from the registry.
std::shared_ptr<ContactMomentTransport> contactMomentTransport(AppServices& services);

}  // namespace ulvox
