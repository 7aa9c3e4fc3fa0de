// MemoryDnsSd: DNS-SD in one process, for tests only. It is both the
// broadcaster the LAN advertiser announces through and the browser factory
// LAN discovery browses with: a started broadcast is found by every running
// browser of its type, resolved on request to the address of the device
// that announced it, and lost when stopped. Every event reaches a browser
// through the event loop, never inside the call that caused it. Tests can
// make initialising or starting fail, stop every browser, and announce or
// withdraw services by hand.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ulvox_transport/lan/dns_sd_broadcaster.h"
#include "ulvox_transport/lan/dns_sd_browser.h"

namespace ulvox {

class MemoryDnsSdBrowser;

class MemoryDnsSd final : public DnsSdBroadcaster, public DnsSdBrowserFactory {
public:
    static constexpr const char* kUnavailable = "Memory DNS-SD unavailable";

    MemoryDnsSd();
    ~MemoryDnsSd() override;

    // Broadcasts announce the given address (a device's loopback address).
    std::unique_ptr<DnsSdBroadcaster> broadcasterAt(std::string address);
    // DnsSdBroadcaster: broadcasts from 127.0.0.1.
    std::unique_ptr<DnsSdBroadcast> create(const DnsSdService& service) override;
    // DnsSdBrowserFactory.
    std::unique_ptr<DnsSdBrowser> create(const std::string& type) override;
    // How one device sees a resolved service (the bed's LAN relays).
    using View = std::function<DnsSdDiscoveredService(DnsSdDiscoveredService)>;
    // A browser factory over this DNS-SD whose browsers resolve through `view`.
    std::shared_ptr<DnsSdBrowserFactory> viewedThrough(View view);
    std::unique_ptr<DnsSdBrowser> createViewed(const std::string& type, View view);

    // What is announced now, keyed by type and name.
    std::vector<DnsSdDiscoveredService> announced() const;
    void announce(DnsSdDiscoveredService service);
    void withdraw(const std::string& type, const std::string& name);
    // Every running browser reports that it stopped.
    void stopBrowsers();

    bool failInitialize = false;
    bool failStart = false;
    std::size_t browsersCreated() const { return m_browsersCreated; }
    std::size_t runningBrowsers() const;
    std::size_t resolveRequests() const { return m_resolveRequests; }

private:
    friend class MemoryDnsSdBrowser;
    using Key = std::pair<std::string, std::string>;

    void attach(MemoryDnsSdBrowser* browser) { m_browsers.insert(browser); }
    void detach(MemoryDnsSdBrowser* browser) { m_browsers.erase(browser); }
    const DnsSdDiscoveredService* find(const DnsSdDiscoveredService& service) const;

    std::map<Key, DnsSdDiscoveredService> m_announced;
    std::set<MemoryDnsSdBrowser*> m_browsers;
    std::size_t m_browsersCreated = 0;
    std::size_t m_resolveRequests = 0;
};

}  // namespace ulvox
