// openBrowserMonitorHost: the LAN host of a browser monitor. It binds
// exactly one address, the first private IPv4 address of the interfaces
// that pass the LAN interface rule, and serves nothing but the monitor
// endpoint; upgrades are not taken.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

namespace ulvox {

class BrowserMonitorHttpEndpoint;
class LanHost;
class TimerFactory;

struct LanInterface {
    std::string name;
    std::vector<std::string> addresses;
};
using LanInterfaceListing = std::function<std::vector<LanInterface>()>;

// The machine's network interfaces with their addresses, as text.
std::vector<LanInterface> systemLanInterfaces();

// StateError "Local browser monitor address unavailable" without such an
// address or when the endpoint is no longer current; the host's own start
// failures otherwise. `interfaces` defaults to systemLanInterfaces.
QCoro::Task<std::unique_ptr<LanHost>> openBrowserMonitorHost(TimerFactory& timers,
                                                             std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint,
                                                             LanInterfaceListing interfaces = {});

}  // namespace ulvox
