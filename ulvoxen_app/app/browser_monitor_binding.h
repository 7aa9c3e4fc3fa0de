// The browser monitor in the application: the reserver its screen is given,
// over the registry's indicators, microphone service and WebRTC adapter,
// with a runtime host that reads the signed-in account, the contact access
// and the notification controller of the moment.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class BrowserMonitorReserver;
class TimerFactory;

// Reserves through reserveBrowserMonitor; refuses ("Browser monitor
// unavailable") without the indicators, the microphone service, the WebRTC
// adapter or a signed-in account.
std::shared_ptr<BrowserMonitorReserver> browserMonitorReserver(TimerFactory& timers);

// Registers that reserver, so that the settings entry opens the screen.
void registerBrowserMonitorScreen(AppServices& services, TimerFactory& timers);

}  // namespace ulvox
