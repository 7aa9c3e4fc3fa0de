// The emergency shell's source over the service graph: the login, the
// history's incoming SOS, the message repository's changes, the transport's
// public area and private groups, the contact policies, the stored
// dismissals and the notifications' navigation.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;

namespace transport {
class TransportService;
}  // namespace transport

// Registers the EmergencyShellSource; the shell around the pages finds it.
void registerEmergencyShellSource(AppServices& graph, std::shared_ptr<transport::TransportService> transport);

}  // namespace ulvox
