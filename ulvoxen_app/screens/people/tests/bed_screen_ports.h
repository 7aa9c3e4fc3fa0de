// The screens' ports of a test device's transport service, registered the
// way the composition root registers them beside the service, for screens
// opened on a bed device's own registry.
#pragma once

namespace ulvox {

class AppServices;
class TransportTestbed;

// Registers them once the registry holds a transport service, and only once.
void bindScreenPorts(AppServices& services);
// The same on every device of the bed.
void bindScreenPorts(TransportTestbed& bed);

}  // namespace ulvox
