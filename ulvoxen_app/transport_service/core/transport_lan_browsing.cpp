/*
 * Runs one DNS-SD browser and turns its events into two bounded, ordered maps, of present and of
 * lost services, both keyed by serviceKey. openOnce shares one run of open among its callers; open
 * creates, initializes, subscribes and starts the browser, whose events then arrive in onEvent. An
 * address-less service is sent to resolve, and its answer comes back as a later event for
 * foundService to check. Changes to the maps end in requestRefresh, which folds a burst into one
 * queued call to the LAN peer hooks. Stopping goes through awaitOpening, cancelEvents and
 * stopBrowser, with separate calls to forget what was held.
 */
#include "ulvoxen_app/transport_service/core/transport_lan_browsing.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

namespace {

// Folds ASCII letters alone and ignores the locale, so the same service gets the same key on every
// device setting.
std::string lowerCaseServiceText(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    return text;
}

}  // namespace

TransportLanBrowsing::TransportLanBrowsing(TransportLifeContext& context)
    : m_context(context), m_refreshContext(std::make_unique<QObject>()) {}

TransportLanBrowsing::~TransportLanBrowsing() {
    // The member is emptied before the cancel function runs, so a call back into this object
    // already sees no subscription.
    if (m_events) std::exchange(m_events, {})();
}

std::string TransportLanBrowsing::serviceKey(const DnsSdDiscoveredService& service) {
    return lowerCaseServiceText(service.type) + ":" + lowerCaseServiceText(service.name);
}

bool TransportLanBrowsing::canOpen() const {
    return m_context.lifecycle.started && !m_context.closed() && !m_context.shuttingDown() &&
           m_context.mayCommunicate();
}

QCoro::Task<void> TransportLanBrowsing::openOnce() {
    if (!canOpen() || m_browser) co_return;
    if (!m_opening) m_opening = SharedResult<void>::fromTask(open());
    // A local copy, because m_opening may be reset or replaced while this coroutine waits.
    const SharedResult<void> opening = *m_opening;
    co_await opening;
    // Several callers can resume from the same opening. The comparison keeps a late one from
    // clearing a newer opening that has taken its place.
    if (m_opening && m_opening->sameAs(opening)) m_opening.reset();
}

QCoro::Task<void> TransportLanBrowsing::open() {
    std::unique_ptr<DnsSdBrowser> created;
    try {
        const auto& factory = m_context.dependencies.dnsSdBrowser;
        if (!factory) throw StateError("no DNS-SD browser on this platform");
        created = factory->create(kServiceType);
        // The raw pointer stays valid when ownership moves from created to m_browser below.
        DnsSdBrowser* browser = created.get();
        auto initializing = browser->initialize();
        co_await initializing;
        m_browser = std::move(created);
        // Permission may have ended during initialize. The browser is already held at this point,
        // so stopBrowser can reach it.
        if (!canOpen()) co_return;
        // Subscribed before start, so the first services reported are not missed.
        m_events = browser->subscribe([this](const DnsSdEvent& event) { onEvent(event); });
        auto starting = browser->start();
        co_await starting;
    } catch (...) {
        // A browser that holds platform resources is kept, so the pause
        // and the disposal stop it.
        if (!m_browser && created && created->ready()) m_browser = std::move(created);
        m_context.warn(kUnavailable + describeException(std::current_exception()));
    }
}

void TransportLanBrowsing::onEvent(const DnsSdEvent& event) {
    if (m_context.closed()) return;
    switch (event.kind) {
        case DnsSdEventKind::stopped: {
            // A stopped browser no longer vouches for its services, so each present one becomes a
            // lost one before the map is emptied.
            for (const auto& entry : m_services) rememberLost(entry.first);
            m_services.clear();
            reconcile();
            return;
        }
        case DnsSdEventKind::lost: {
            const std::string key = serviceKey(event.service);
            m_services.erase(key);
            rememberLost(key);
            reconcile();
            return;
        }
        case DnsSdEventKind::found:
            // This event lifts the loss mark. Without it, foundService would go on refusing the
            // service after it came back.
            m_lost.erase(serviceKey(event.service));
            if (m_browser && event.service.addresses.empty()) resolve(event.service);
            return;
        case DnsSdEventKind::resolved:
        case DnsSdEventKind::updated: foundService(event.service); return;
    }
}

void TransportLanBrowsing::foundService(const DnsSdDiscoveredService& service) {
    const std::string key = serviceKey(service);
    // A resolve begun before the loss can still answer after it; the mark keeps that late answer
    // from bringing the service back.
    if (m_lost.contains(key)) return;
    if (service.type != kServiceType) return;
    if (service.port < 1 || service.port > 65535) return;
    const std::string* id = service.attribute("id");
    if (id == nullptr) return;
    DiscoveryIdentity* discovery = m_context.discovery();
    if (discovery != nullptr && discovery->keyring().owns(*id)) return;
    MeshRouter* mesh = m_context.mesh();
    if (mesh != nullptr && mesh->isDeparted(*id)) return;
    ContactBook* contacts = m_context.contacts();
    if (contacts != nullptr && contacts->blocked(*id)) return;
    if (service.addresses.empty()) {
        if (m_browser) resolve(service);
        return;
    }
    // Erased first so that the assignment puts the service at the end as the newest, and popFront
    // below removes the one longest unconfirmed.
    m_services.erase(key);
    m_services.assign(key, service);
    m_context.hooks.observeLanService(key, service);
    while (m_services.size() > kServiceLimit) m_services.popFront();
    requestRefresh(false);
}

void TransportLanBrowsing::rememberLost(const std::string& key) {
    m_lost.erase(key);
    m_lost.assign(key, true);
    while (m_lost.size() > kServiceLimit) m_lost.popFront();
}

void TransportLanBrowsing::reconcile() {
    m_context.hooks.pruneLanObservations();
    requestRefresh(true);
}

void TransportLanBrowsing::requestRefresh(bool reconcilePeers) {
    // The wish to reconcile is only ever added here: a loss followed by a find in the same burst
    // still reconciles the peers.
    m_reconcileQueued = m_reconcileQueued || reconcilePeers;
    if (m_refreshQueued) return;
    m_refreshQueued = true;
    // Qt discards the queued call when m_refreshContext is destroyed, so the lambda cannot run on
    // a companion that is gone.
    QMetaObject::invokeMethod(m_refreshContext.get(), [this] { refreshRequested(); }, Qt::QueuedConnection);
}

void TransportLanBrowsing::refreshRequested() {
    // Both flags are cleared before the hooks run, so an event raised during the refresh queues
    // another one.
    const bool reconcilePeers = std::exchange(m_reconcileQueued, false);
    m_refreshQueued = false;
    if (m_context.closed()) return;
    m_context.hooks.refreshLanPeers(false);
    if (!reconcilePeers) return;
    m_context.lifecycle.tasks().start([this]() -> QCoro::Task<void> {
        try {
            auto refreshing = m_context.hooks.refreshPeers();
            co_await refreshing;
        } catch (...) {
            m_context.warn(kReconciliationFailed + describeException(std::current_exception()));
        }
    });
}

void TransportLanBrowsing::resolve(const DnsSdDiscoveredService& service) {
    // The service is captured by value because the task may outlive the event that the reference
    // came from.
    m_context.lifecycle.tasks().start([this, service]() -> QCoro::Task<void> {
        if (!m_browser) co_return;
        try {
            auto resolving = m_browser->resolve(service);
            co_await resolving;
        } catch (...) {
            m_context.warn(kUnavailable + describeException(std::current_exception()));
        }
    });
}

QCoro::Task<void> TransportLanBrowsing::awaitOpening() {
    if (!m_opening) co_return;
    const SharedResult<void> opening = *m_opening;
    co_await opening;
}

QCoro::Task<void> TransportLanBrowsing::cancelEvents() {
    if (m_events) m_events();
    co_return;
}

QCoro::Task<void> TransportLanBrowsing::stopBrowser() {
    if (!m_browser) co_return;
    DnsSdBrowser* browser = m_browser.get();
    auto stopping = browser->stop();
    co_await stopping;
}

void TransportLanBrowsing::clear() {
    m_services.clear();
    m_lost.clear();
}

}  // namespace ulvox::transport
