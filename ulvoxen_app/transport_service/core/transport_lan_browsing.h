// TransportLanBrowsing: the transport service's companion for browsing the
// local network: the one DNS-SD browser of the own service type, opened by
// the start and stopped by the pause and the disposal, and the services it
// found (confirmed ones, newest last) and lost, at most 512 of each. A
// found service is admitted only when it is ours, well formed, not this
// device, not departed and not blocked; every admission and loss asks the
// LAN peers for a refresh, which runs once the event loop turns: a browser
// reports its services in bursts (hundreds on a busy network, or as it
// stops), and a refresh reads every service found, so one refresh per event
// made a burst quadratic.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

class QObject;

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/lan/dns_sd_browser.h"
#include "ulvox_transport/mesh/mesh_ordered_map.h"

namespace ulvox::transport {

struct TransportLifeContext;

class TransportLanBrowsing {
public:
    static constexpr const char* kServiceType = "_ulvoxen._tcp";
    static constexpr std::size_t kServiceLimit = 512;
    static constexpr const char* kUnavailable = "Local discovery unavailable: ";
    static constexpr const char* kReconciliationFailed = "LAN discovery reconciliation failed: ";

    explicit TransportLanBrowsing(TransportLifeContext& context);
    ~TransportLanBrowsing();

    // The type and the name, both in lower case.
    static std::string serviceKey(const DnsSdDiscoveredService& service);

    // Started, not closed, not shutting down, and the user may communicate.
    bool canOpen() const;
    // Opens the browser unless one is held, joining an opening in flight.
    QCoro::Task<void> openOnce();
    // Never fails: a failure is logged.
    QCoro::Task<void> open();
    void onEvent(const DnsSdEvent& event);
    void foundService(const DnsSdDiscoveredService& service);

    // The pause's and the disposal's steps, each failing as its work fails.
    QCoro::Task<void> awaitOpening();
    // The subscription and the browser stay held until forgotten: a failed
    // strict step keeps them for the disposal to try again.
    QCoro::Task<void> cancelEvents();
    QCoro::Task<void> stopBrowser();
    void forgetEvents() { m_events = {}; }
    void forgetBrowser() { m_browser.reset(); }

    bool hasBrowser() const { return m_browser != nullptr; }
    bool subscribed() const { return static_cast<bool>(m_events); }
    const MeshOrderedMap<std::string, DnsSdDiscoveredService>& services() const { return m_services; }
    const MeshOrderedMap<std::string, bool>& lostServices() const { return m_lost; }
    void clear();

private:
    void rememberLost(const std::string& key);
    void reconcile();
    void resolve(const DnsSdDiscoveredService& service);
    // Asks for one refresh of the LAN peers (and after a loss, of the
    // peers) at the loop's next turn, however many events ask before it.
    void requestRefresh(bool reconcilePeers);
    void refreshRequested();

    TransportLifeContext& m_context;
    std::unique_ptr<DnsSdBrowser> m_browser;
    std::function<void()> m_events;
    std::optional<SharedResult<void>> m_opening;
    MeshOrderedMap<std::string, DnsSdDiscoveredService> m_services;
    MeshOrderedMap<std::string, bool> m_lost;
    // The queued refresh's context: it goes with this companion.
    std::unique_ptr<QObject> m_refreshContext;
    bool m_refreshQueued = false;
    bool m_reconcileQueued = false;
};

}  // namespace ulvox::transport
