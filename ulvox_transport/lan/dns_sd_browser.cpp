#include "ulvox_transport/lan/dns_sd_browser.h"

namespace ulvox {

const std::string* DnsSdDiscoveredService::attribute(const std::string& key) const {
    for (const auto& entry : attributes) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

DnsSdBrowser::~DnsSdBrowser() = default;

DnsSdBrowserFactory::~DnsSdBrowserFactory() = default;

}  // namespace ulvox
