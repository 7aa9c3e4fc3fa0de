// openBrowserMonitorHost: the LAN host of a browser monitor. It binds
// exactly one address (browserMonitorAddress) and serves nothing but the
// monitor endpoint; upgrades are not taken.
#pragma once

#include <functional>
#include <memory>
#include <optional>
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

// The address the host binds: the first private IPv4 address of a LAN
// interface that is not loopback, else the first loopback alias other than
// 127.0.0.1 (a test bed's 127.0.0.N, which the host reports as its own),
// else none.
std::optional<std::string> browserMonitorAddress(const std::vector<LanInterface>& listed);

// StateError "Local browser monitor address unavailable" without such an
// address or when the endpoint is no longer current; the host's own start
// failures otherwise. `interfaces` defaults to systemLanInterfaces.
QCoro::Task<std::unique_ptr<LanHost>> openBrowserMonitorHost(TimerFactory& timers,
                                                             std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint,
                                                             LanInterfaceListing interfaces = {});

}  // namespace ulvox
