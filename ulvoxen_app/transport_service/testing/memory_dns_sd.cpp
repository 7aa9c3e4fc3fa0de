/*
 * Keeps one map of announced services and turns changes to it into events for the attached
 * browsers. A broadcast enters its service on start and takes it out on stop or destruction; a
 * browser attaches itself on construction and, while running, passes on events of its own type. A
 * browser must be initialised before it is started, and stop() undoes both steps. Browsers may
 * outlive the shared MemoryDnsSd, which orphans them, but broadcasts, broadcasters and viewed
 * factories hold plain references and must not be used after it is gone.
 */
#include "ulvoxen_app/transport_service/testing/memory_dns_sd.h"

#include <functional>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Stands outside the unnamed namespace because the header declares it and makes it a friend, which
// is how it reaches attach(), detach(), find() and the resolve counter.
class MemoryDnsSdBrowser final : public DnsSdBrowser {
public:
    MemoryDnsSdBrowser(MemoryDnsSd& dnsSd, std::string type, MemoryDnsSd::View view = {})
        : m_dnsSd(&dnsSd), m_type(std::move(type)), m_view(std::move(view)) {
        m_dnsSd->attach(this);
    }
    // The shared set holds raw pointers, so a browser must take itself out before it dies; an
    // orphaned one has nothing left to leave.
    ~MemoryDnsSdBrowser() override {
        if (m_dnsSd != nullptr) m_dnsSd->detach(this);
    }

    QCoro::Task<void> initialize() override {
        if (m_dnsSd == nullptr || m_dnsSd->failInitialize) throw StateError(MemoryDnsSd::kUnavailable);
        m_ready = true;
        co_return;
    }
    bool ready() const override { return m_ready; }
    std::function<void()> subscribe(Listener listener) override { return m_subscribers.subscribe(std::move(listener)); }
    QCoro::Task<void> start() override {
        if (!m_ready || m_dnsSd == nullptr || m_dnsSd->failStart) throw StateError(MemoryDnsSd::kUnavailable);
        // Set before the replay below, since found() drops services while the browser is not
        // running. The replay lets a late browser learn what was announced before it started.
        m_running = true;
        for (const auto& service : m_dnsSd->announced()) found(service);
        co_return;
    }
    QCoro::Task<void> resolve(DnsSdDiscoveredService service) override {
        if (!m_running || m_dnsSd == nullptr) throw StateError(MemoryDnsSd::kUnavailable);
        // Counted before the lookup, so a request for a service that has since been withdrawn
        // still counts. Such a request posts no event and does not fail.
        ++m_dnsSd->m_resolveRequests;
        if (const DnsSdDiscoveredService* known = m_dnsSd->find(service)) {
            // The view changes only what this browser reports; the announced entry stays as it
            // was.
            post(DnsSdEvent{DnsSdEventKind::resolved, m_view ? m_view(*known) : *known, {}});
        }
        co_return;
    }
    // Drops the subscribers as well, so using the browser again takes initialize(), a new
    // subscribe() and start().
    QCoro::Task<void> stop() override {
        m_running = false;
        m_ready = false;
        m_subscribers.clear();
        co_return;
    }

    bool running() const { return m_running; }
    void found(const DnsSdDiscoveredService& service) {
        if (!m_running || service.type != m_type) return;
        DnsSdDiscoveredService bare = service;
        bare.addresses.clear();
        bare.host.clear();
        bare.port = 0;
        bare.attributes.clear();
        post(DnsSdEvent{DnsSdEventKind::found, std::move(bare), {}});
    }
    void lost(const std::string& type, const std::string& name) {
        if (!m_running || type != m_type) return;
        DnsSdDiscoveredService service;
        service.type = type;
        service.name = name;
        post(DnsSdEvent{DnsSdEventKind::lost, std::move(service), {}});
    }
    // Only posts the event: the browser still counts as running until stop() or orphan().
    void stopped() {
        if (!m_running) return;
        DnsSdEvent event;
        event.kind = DnsSdEventKind::stopped;
        event.service.type = m_type;
        event.reason = "stopped by the test";
        post(std::move(event));
    }
    // Called as the shared MemoryDnsSd is destroyed. The null pointer makes later calls to
    // initialize(), start() and resolve() throw, and keeps the destructor from detaching from a
    // dead object.
    void orphan() {
        m_dnsSd = nullptr;
        m_running = false;
    }

private:
    void post(DnsSdEvent event) { m_subscribers.post(std::move(event)); }

    MemoryDnsSd* m_dnsSd;
    std::string m_type;
    MemoryDnsSd::View m_view;
    bool m_ready = false;
    bool m_running = false;
    DnsSdSubscribers m_subscribers;
};

namespace {

class MemoryDnsSdBroadcast final : public DnsSdBroadcast {
public:
    MemoryDnsSdBroadcast(MemoryDnsSd& dnsSd, DnsSdService service, std::string address)
        : m_dnsSd(dnsSd), m_service(std::move(service)), m_address(std::move(address)) {}
    // A broadcast dropped without stop() still disappears from the browsers.
    ~MemoryDnsSdBroadcast() override {
        if (m_started) m_dnsSd.withdraw(m_service.type, m_service.name);
    }

    QCoro::Task<void> initialize() override {
        if (m_dnsSd.failInitialize) throw StateError(MemoryDnsSd::kUnavailable);
        co_return;
    }
    QCoro::Task<void> start() override {
        if (m_dnsSd.failStart) throw StateError(MemoryDnsSd::kUnavailable);
        DnsSdDiscoveredService found;
        found.name = m_service.name;
        found.type = m_service.type;
        found.host = m_address;
        found.addresses = {m_address};
        found.port = m_service.port;
        found.attributes = m_service.attributes;
        m_dnsSd.announce(std::move(found));
        // Set only after the announcement, so a start that threw leaves nothing for stop() or the
        // destructor to withdraw.
        m_started = true;
        co_return;
    }
    // Clearing the flag makes a second stop(), or the destructor afterwards, do nothing.
    QCoro::Task<void> stop() override {
        if (m_started) m_dnsSd.withdraw(m_service.type, m_service.name);
        m_started = false;
        co_return;
    }

private:
    MemoryDnsSd& m_dnsSd;
    DnsSdService m_service;
    std::string m_address;
    bool m_started = false;
};

class MemoryDnsSdBroadcaster final : public DnsSdBroadcaster {
public:
    MemoryDnsSdBroadcaster(MemoryDnsSd& dnsSd, std::string address) : m_dnsSd(dnsSd), m_address(std::move(address)) {}
    std::unique_ptr<DnsSdBroadcast> create(const DnsSdService& service) override {
        return std::make_unique<MemoryDnsSdBroadcast>(m_dnsSd, service, m_address);
    }

private:
    MemoryDnsSd& m_dnsSd;
    std::string m_address;
};

}  // namespace

MemoryDnsSd::MemoryDnsSd() = default;

MemoryDnsSd::~MemoryDnsSd() {
    // orphan() does not call detach(), so the set is not changed while it is being walked.
    for (MemoryDnsSdBrowser* browser : m_browsers) browser->orphan();
}

std::unique_ptr<DnsSdBroadcaster> MemoryDnsSd::broadcasterAt(std::string address) {
    return std::make_unique<MemoryDnsSdBroadcaster>(*this, std::move(address));
}

std::unique_ptr<DnsSdBroadcast> MemoryDnsSd::create(const DnsSdService& service) {
    return std::make_unique<MemoryDnsSdBroadcast>(*this, service, "127.0.0.1");
}

std::unique_ptr<DnsSdBrowser> MemoryDnsSd::create(const std::string& type) {
    ++m_browsersCreated;
    return std::make_unique<MemoryDnsSdBrowser>(*this, type);
}

namespace {

// Goes through createViewed() so that browsers made here are counted with the others.
class MemoryDnsSdView final : public DnsSdBrowserFactory {
public:
    MemoryDnsSdView(MemoryDnsSd& dnsSd, MemoryDnsSd::View view) : m_dnsSd(dnsSd), m_view(std::move(view)) {}
    std::unique_ptr<DnsSdBrowser> create(const std::string& type) override {
        return m_dnsSd.createViewed(type, m_view);
    }

private:
    MemoryDnsSd& m_dnsSd;
    MemoryDnsSd::View m_view;
};

}  // namespace

std::unique_ptr<DnsSdBrowser> MemoryDnsSd::createViewed(const std::string& type, View view) {
    ++m_browsersCreated;
    return std::make_unique<MemoryDnsSdBrowser>(*this, type, std::move(view));
}

std::shared_ptr<DnsSdBrowserFactory> MemoryDnsSd::viewedThrough(View view) {
    return std::make_shared<MemoryDnsSdView>(*this, std::move(view));
}

std::vector<DnsSdDiscoveredService> MemoryDnsSd::announced() const {
    std::vector<DnsSdDiscoveredService> services;
    for (const auto& [key, service] : m_announced) services.push_back(service);
    return services;
}

// Announcing the same type and name again replaces the entry and posts another found event; a
// later resolve gives the newer port and addresses.
void MemoryDnsSd::announce(DnsSdDiscoveredService service) {
    const Key key{service.type, service.name};
    m_announced.insert_or_assign(key, service);
    for (MemoryDnsSdBrowser* browser : m_browsers) browser->found(service);
}

void MemoryDnsSd::withdraw(const std::string& type, const std::string& name) {
    // Nothing erased means nothing to report, so withdrawing by hand and then stopping the
    // broadcast posts lost once.
    if (m_announced.erase(Key{type, name}) == 0) return;
    for (MemoryDnsSdBrowser* browser : m_browsers) browser->lost(type, name);
}

void MemoryDnsSd::stopBrowsers() {
    for (MemoryDnsSdBrowser* browser : m_browsers) browser->stopped();
}

std::size_t MemoryDnsSd::runningBrowsers() const {
    std::size_t running = 0;
    for (const MemoryDnsSdBrowser* browser : m_browsers) {
        if (browser->running()) ++running;
    }
    return running;
}

// Matches on type and name alone, since the service a browser hands back has no address yet. The
// pointer leads into the map and is valid until that entry is withdrawn.
const DnsSdDiscoveredService* MemoryDnsSd::find(const DnsSdDiscoveredService& service) const {
    const auto found = m_announced.find(Key{service.type, service.name});
    return found == m_announced.end() ? nullptr : &found->second;
}

}  // namespace ulvox
