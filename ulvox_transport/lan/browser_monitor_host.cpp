// The browser monitor's own LAN host.
#include "ulvox_transport/lan/browser_monitor_host.h"

#include <optional>
#include <set>
#include <utility>

#include <QNetworkInterface>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvox_transport/link/web_socket_frame_link.h"

namespace ulvox {

std::vector<LanInterface> systemLanInterfaces() {
    std::vector<LanInterface> interfaces;
    for (const auto& entry : QNetworkInterface::allInterfaces()) {
        LanInterface lan{entry.name().toStdString(), {}};
        for (const auto& address : entry.addressEntries()) lan.addresses.push_back(address.ip().toString().toStdString());
        interfaces.push_back(std::move(lan));
    }
    return interfaces;
}

std::optional<std::string> browserMonitorAddress(const std::vector<LanInterface>& listed) {
    std::optional<std::string> alias;
    for (const auto& lan : listed) {
        if (!isLanInterface(lan.name)) continue;
        for (const auto& address : lan.addresses) {
            const auto parts = parseDottedIpv4(address);
            if (!parts || !isPrivateLanAddress(address)) continue;
            // The machine's lo comes first in its listing, and no browser on
            // another computer reaches it.
            if ((*parts)[0] == 127) {
                if (!alias && address != "127.0.0.1") alias = address;
                continue;
            }
            return address;
        }
    }
    return alias;
}

QCoro::Task<std::unique_ptr<LanHost>> openBrowserMonitorHost(TimerFactory& timers,
                                                             std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint,
                                                             LanInterfaceListing interfaces) {
    const auto listed = interfaces ? interfaces() : systemLanInterfaces();
    const std::optional<std::string> chosen = browserMonitorAddress(listed);
    if (!chosen || !endpoint || !endpoint->current()) throw StateError("Local browser monitor address unavailable");
    LanHostOptions options;
    options.bindAddresses = std::set<std::string>{*chosen};
    options.monitorEndpoint = std::move(endpoint);
    options.onSocket = [](std::unique_ptr<WebSocketFrameLink>, std::string) {};
    // The host binds this one address and no other, so it is the address the
    // host reports, even a loopback alias (a machine whose only private
    // network is 127.0.0.N): otherwise the monitor finds no address of its
    // own and refuses to open.
    options.listLoopbackAliases = true;
    const auto address = *chosen;
    options.interfaceAddresses = [address]() -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{address};
    };
    auto starting = LanHost::start(timers, std::move(options));
    auto host = co_await std::move(starting);
    co_return host;
}

}  // namespace ulvox
