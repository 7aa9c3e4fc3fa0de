// AvahiBrowser: the platform's DNS-SD browser on Linux, through the Avahi
// client library (service browser and resolver) on the Qt event loop. Each
// browser connects its own client to the Avahi daemon when it is
// initialised, browses one service type once started, and resolves a found
// service on request. Without a daemon, initialising fails with
// "DNS-SD browsing unavailable: " and Avahi's own reason ("Daemon not
// running"); a daemon that goes away later ends the browsing with a stopped
// event.
#pragma once

#include <memory>
#include <string>

#include "ulvox_transport/lan/dns_sd_browser.h"

namespace ulvox {

class AvahiBrowserFactory final : public DnsSdBrowserFactory {
public:
    static constexpr const char* kUnavailable = "DNS-SD browsing unavailable: ";

    std::unique_ptr<DnsSdBrowser> create(const std::string& type) override;
};

}  // namespace ulvox
