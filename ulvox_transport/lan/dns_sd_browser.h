// The DNS-SD browser the transport finds LAN hosts through: the platform
// makes one browser per service type; the browser is initialised, then
// started, reports what it sees as events (found, lost, resolved, updated,
// stopped) to its subscribers, resolves a found service on request and is
// stopped at the end. The Avahi implementation lives with the application's
// platform layer; tests use an in-memory one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/lan_announcement.h"

namespace ulvox {

// One service as the browser knows it. `port` is what the daemon reported
// (0 until resolved); `addresses` is empty until resolved.
struct DnsSdDiscoveredService {
    std::string name;
    std::string type;
    std::string domain = "local";
    std::string host;
    std::vector<std::string> addresses;
    int port = 0;
    LanAttributes attributes;

    // The value of the first attribute named `key`; null when absent.
    const std::string* attribute(const std::string& key) const;
    bool operator==(const DnsSdDiscoveredService&) const = default;
};

enum class DnsSdEventKind { found, lost, resolved, updated, stopped };

struct DnsSdEvent {
    DnsSdEventKind kind = DnsSdEventKind::found;
    DnsSdDiscoveredService service;
    // Why the browser stopped by itself, for `stopped`.
    std::string reason;
};

class DnsSdBrowser {
public:
    using Listener = std::function<void(const DnsSdEvent&)>;

    virtual ~DnsSdBrowser();
    // Connects to the platform; fails clearly when it cannot browse.
    virtual QCoro::Task<void> initialize() = 0;
    // Initialised and not stopped: the browser holds platform resources.
    virtual bool ready() const = 0;
    // Events reach the listener from the event loop, never inside the call
    // that caused them; the returned callback ends the subscription.
    virtual std::function<void()> subscribe(Listener listener) = 0;
    virtual QCoro::Task<void> start() = 0;
    // Asks for the addresses, port and attributes of a found service; the
    // answer comes as a resolved event.
    virtual QCoro::Task<void> resolve(DnsSdDiscoveredService service) = 0;
    // Releases everything; a stopped browser reports nothing more.
    virtual QCoro::Task<void> stop() = 0;
};

// The subscribers of one browser: an event reaches them through the event
// loop, never inside the call that reported it, and never once they are
// cleared or the set is gone.
class DnsSdSubscribers {
public:
    DnsSdSubscribers();
    ~DnsSdSubscribers();
    DnsSdSubscribers(const DnsSdSubscribers&) = delete;
    DnsSdSubscribers& operator=(const DnsSdSubscribers&) = delete;

    std::function<void()> subscribe(DnsSdBrowser::Listener listener);
    void post(DnsSdEvent event);
    void clear();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class DnsSdBrowserFactory {
public:
    virtual ~DnsSdBrowserFactory();
    virtual std::unique_ptr<DnsSdBrowser> create(const std::string& type) = 0;
};

}  // namespace ulvox
