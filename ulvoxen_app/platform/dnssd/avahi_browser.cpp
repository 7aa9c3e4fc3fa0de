// DNS-SD browsing through Avahi.
#include "ulvoxen_app/platform/dnssd/avahi_browser.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/dnssd/avahi_txt.h"
#include "ulvoxen_app/platform/dnssd/qt_avahi_poll.h"

namespace ulvox {
namespace {

// Resolutions in flight at once; a flood of found services asks no more.
constexpr std::size_t kResolverLimit = 64;

std::string avahiBrowseReason(int error) { return avahi_strerror(error); }

// Avahi may pass null for strings it has no value for, and building a `std::string` from null is
// undefined, so null becomes empty.
std::string avahiText(const char* value) { return value == nullptr ? std::string() : std::string(value); }

// Browses for one service type and reports what Avahi finds as events to its subscribers.
// `initialize()` connects the client, `start()` opens the browser, and `onBrowse` posts found and
// lost events. Host, port, address and attributes come only after a separate `resolve()` call,
// whose answer `onResolve` posts as a resolved event. Failures that arrive later through callbacks
// are posted as a stopped event, not thrown.
class AvahiBrowser final : public DnsSdBrowser {
public:
    explicit AvahiBrowser(std::string type) : m_type(std::move(type)) {}
    ~AvahiBrowser() override { release(); }

    QCoro::Task<void> initialize() override {
        // Drops an earlier client with its browser and resolvers, but keeps the subscribers; only
        // `stop()` clears those.
        release();
        m_poll = std::make_unique<QtAvahiPoll>();
        int error = 0;
        m_client =
            avahi_client_new(m_poll->api(), static_cast<AvahiClientFlags>(0), &AvahiBrowser::onClient, this, &error);
        if (m_client == nullptr) {
            m_poll.reset();
            throw StateError(AvahiBrowserFactory::kUnavailable + avahiBrowseReason(error));
        }
        co_return;
    }

    // Tells that a client exists, not that the daemon still answers: a stopped event leaves the
    // client in place until `release()` runs.
    bool ready() const override { return m_client != nullptr; }

    std::function<void()> subscribe(Listener listener) override { return m_subscribers.subscribe(std::move(listener)); }

    QCoro::Task<void> start() override {
        if (m_client == nullptr) throw StateError(std::string(AvahiBrowserFactory::kUnavailable) + "not initialised");
        // A second start keeps the running browser, so services are not reported twice by two
        // browsers.
        if (m_browser != nullptr) co_return;
        // Browses every interface and both IP versions in the default domain, so one service can
        // be reported found several times, once for each combination.
        m_browser = avahi_service_browser_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, m_type.c_str(), nullptr,
                                              static_cast<AvahiLookupFlags>(0), &AvahiBrowser::onBrowse, this);
        if (m_browser == nullptr) {
            throw StateError(AvahiBrowserFactory::kUnavailable + avahiBrowseReason(avahi_client_errno(m_client)));
        }
        co_return;
    }

    QCoro::Task<void> resolve(DnsSdDiscoveredService service) override {
        if (m_client == nullptr) throw StateError(std::string(AvahiBrowserFactory::kUnavailable) + "not initialised");
        // The key leaves out interface and protocol, so repeated found events for one service
        // share a single resolution. For example, type "_http._tcp", name "Desk" and domain
        // "local" give "_http._tcp\nDesk\nlocal".
        const std::string key = service.type + '\n' + service.name + '\n' + service.domain;
        if (m_resolvers.contains(key)) co_return;
        // Checked after the duplicate test, so asking again for a service already in flight still
        // returns quietly when the map is full. With 64 in flight, a request for another service
        // throws.
        if (m_resolvers.size() >= kResolverLimit) {
            throw StateError(std::string(AvahiBrowserFactory::kUnavailable) + "too many resolutions at once");
        }
        AvahiServiceResolver* resolver =
            avahi_service_resolver_new(m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service.name.c_str(),
                                       service.type.c_str(), service.domain.c_str(), AVAHI_PROTO_UNSPEC,
                                       static_cast<AvahiLookupFlags>(0), &AvahiBrowser::onResolve, this);
        if (resolver == nullptr) {
            throw StateError(AvahiBrowserFactory::kUnavailable + avahiBrowseReason(avahi_client_errno(m_client)));
        }
        m_resolvers.emplace(key, resolver);
        co_return;
    }

    QCoro::Task<void> stop() override {
        release();
        m_subscribers.clear();
        co_return;
    }

private:
    static void onClient(AvahiClient*, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        if (state == AVAHI_CLIENT_FAILURE) self->stopOnFailure("the daemon went away");
    }

    static void onBrowse(AvahiServiceBrowser*, AvahiIfIndex, AvahiProtocol, AvahiBrowserEvent event, const char* name,
                         const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        DnsSdEvent report;
        report.service.name = avahiText(name);
        report.service.type = avahiText(type);
        report.service.domain = avahiText(domain);
        switch (event) {
            case AVAHI_BROWSER_NEW: report.kind = DnsSdEventKind::found; break;
            case AVAHI_BROWSER_REMOVE: report.kind = DnsSdEventKind::lost; break;
            case AVAHI_BROWSER_FAILURE:
                // A null client never reaches this line, because the browser exists only while its
                // client does.
                self->stopOnFailure(avahiBrowseReason(avahi_client_errno(self->m_client)));
                return;
            // The remaining events, such as the end of the cached results, describe no service and
            // are not posted.
            default: return;
        }
        self->post(std::move(report));
    }

    static void onResolve(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                          const char* name, const char* type, const char* domain, const char* host,
                          const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags,
                          void* userdata) {
        auto* self = static_cast<AvahiBrowser*>(userdata);
        // Must be built in the same order as in `resolve()`, or the lookup below would miss the
        // entry and leave it in the map.
        const std::string key = avahiText(type) + '\n' + avahiText(name) + '\n' + avahiText(domain);
        if (event == AVAHI_RESOLVER_FOUND) {
            DnsSdEvent report;
            report.kind = DnsSdEventKind::resolved;
            report.service.name = avahiText(name);
            report.service.type = avahiText(type);
            report.service.domain = avahiText(domain);
            report.service.host = avahiText(host);
            report.service.port = port;
            // Each answer carries at most one address, printed as text in a buffer that Avahi
            // sizes for either IP version.
            if (address != nullptr) {
                char printed[AVAHI_ADDRESS_STR_MAX] = {};
                avahi_address_snprint(printed, sizeof printed, address);
                report.service.addresses.emplace_back(printed);
            }
            // When the TXT data gives no attributes object, nothing is posted, yet the resolver is
            // still released below.
            if (auto attributes = readAvahiAttributes(txt)) {
                report.service.attributes = std::move(*attributes);
                self->post(std::move(report));
            }
        }
        // One answer per request: a failed resolution is asked again by the
        // next found event.
        const auto found = self->m_resolvers.find(key);
        // The pointer is compared as well as the key, so an entry that belongs to another resolver
        // for the same service stays.
        if (found != self->m_resolvers.end() && found->second == resolver) self->m_resolvers.erase(found);
        // Avahi would otherwise keep the resolver open and report later changes. Freeing it here
        // makes each request single-use and, with the erase above, gives its place under the limit
        // back.
        avahi_service_resolver_free(resolver);
    }

    void post(DnsSdEvent event) { m_subscribers.post(std::move(event)); }

    // Only reports: the client, browser and resolvers stay allocated until `stop()`,
    // `initialize()` or the destructor releases them. The event carries the browsed type and the
    // reason, with no service name.
    void stopOnFailure(const std::string& reason) {
        DnsSdEvent report;
        report.kind = DnsSdEventKind::stopped;
        report.service.type = m_type;
        report.reason = reason;
        post(std::move(report));
    }

    // Resolvers and browser go before the client, because freeing the client frees whatever still
    // hangs on it and the later calls would then touch freed memory. The poll goes last, since the
    // client uses it until it is gone. Safe to repeat, as the map is emptied and the pointers are
    // nulled.
    void release() {
        for (auto& [key, resolver] : m_resolvers) avahi_service_resolver_free(resolver);
        m_resolvers.clear();
        if (m_browser != nullptr) avahi_service_browser_free(m_browser);
        m_browser = nullptr;
        if (m_client != nullptr) avahi_client_free(m_client);
        m_client = nullptr;
        m_poll.reset();
    }

    std::string m_type;
    std::unique_ptr<QtAvahiPoll> m_poll;
    AvahiClient* m_client = nullptr;
    AvahiServiceBrowser* m_browser = nullptr;
    // Holds the resolutions still waiting for an answer, one for each key; its size is what the
    // limit is checked against.
    std::map<std::string, AvahiServiceResolver*> m_resolvers;
    DnsSdSubscribers m_subscribers;
};

}  // namespace

// Each call gives a separate browser with its own client, which connects only in `initialize()`.
std::unique_ptr<DnsSdBrowser> AvahiBrowserFactory::create(const std::string& type) {
    return std::make_unique<AvahiBrowser>(type);
}

}  // namespace ulvox
