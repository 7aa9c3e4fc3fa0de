/*
 * Publishes gift wraps to a contact's relays and listens on this device's own relays for wraps
 * sent to its active routes. reconcile() compares the catalog's routes with the open
 * subscriptions, retires what no longer fits and starts new ones, while listen() follows one
 * subscription to its end. Received wraps go through the inbox, whose hooks lead back to the
 * gateway's receivers and the setup's callbacks. Publishing and listening share the retry times
 * per relay address, and both ask owns() again after waiting, since a route can be replaced
 * meanwhile. Background work is tracked, so close() can wait for it before it closes the inbox.
 */
#include "ulvoxen_app/private_internet/private_internet_gateway.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_transport/nostr/private_internet_relay.h"

namespace ulvox::private_internet {

namespace {

// Doubling stops here: 2 to the power 7 is 128, already above the longest delay, and the bound
// keeps the shift in failed() small however often a relay fails.
constexpr int kMostAttempts = 7;
constexpr std::int64_t kLongestDelaySeconds = 120;

// What a subscription reaches of the gateway: the clock, the route's
// receive key while the route is owned, and the inbox.
class Subscriber final : public transport::PrivateInternetRelaySubscriber {
public:
    // The inbox is held by reference, so it must outlive the subscription; close() therefore waits
    // for the listening work before it closes the inbox.
    Subscriber(std::function<std::int64_t()> now, ReservationRef reservation, PrivateInternetInbox& inbox)
        : m_now(std::move(now)), m_reservation(std::move(reservation)), m_inbox(inbox) {}
    std::int64_t now() const override { return m_now(); }
    // The reservation's function checks ownership at each call, so a subscription whose route has
    // been replaced gets no key, even if it is still open.
    QCoro::Task<std::optional<SecretBytes>> lendReceiveKey() override {
        auto lending = m_reservation->key();
        co_return co_await lending;
    }
    QCoro::Task<void> receive(NostrEvent wrap) override {
        auto receiving = m_inbox.receive(std::move(wrap));
        co_await receiving;
    }

private:
    std::function<std::int64_t()> m_now;
    ReservationRef m_reservation;
    PrivateInternetInbox& m_inbox;
};

}  // namespace

// One open subscription. The rotated flag records that the gateway ended the turn itself, which
// listen() needs to tell a planned end from a relay that dropped out.
struct PrivateInternetGateway::Listening {
    std::shared_ptr<transport::PrivateInternetRelay> relay;
    std::unique_ptr<Timer> rotation;
    bool rotated = false;
};

PrivateInternetGateway::PrivateInternetGateway(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.catalog || !m_setup.wrap || !m_setup.timers || !m_setup.random || !m_setup.openSocket) {
        throw ArgumentError("Private internet gateway needs its catalog, wrap, timers, random source and sockets");
    }
    PrivateInternetInbox::Hooks hooks;
    hooks.now = [this] { return epochSeconds(now()); };
    // The inbox asks by receive key and gets null once the route is no longer owned.
    hooks.reservation = [this](const std::string& key) -> ReservationRef {
        const ReceiveRouteRef receive = receiver(key);
        return receive ? receive->reservation : nullptr;
    };
    hooks.admitted = [this](std::string eventId, std::int64_t expiration) -> QCoro::Task<bool> {
        // Without a callback no parcel counts as admitted.
        if (!m_setup.admitted) co_return false;
        auto asking = m_setup.admitted(transport::PrivateInternetParcel{std::move(eventId), expiration, {}});
        co_return co_await asking;
    };
    hooks.deliver = [this](ReceivedParcel parcel, std::function<bool()> current) -> QCoro::Task<bool> {
        const ReceiveRouteRef receive = receiver(parcel.reservation->receiveKey);
        // The reservation is compared by identity, not by key: if the route was replaced while the
        // parcel was being opened, the same key may lead to a new reservation, and the parcel
        // taken under the old one is not delivered.
        if (!receive || receive->reservation != parcel.reservation || !current() || !m_setup.deliver) co_return false;
        auto delivering = m_setup.deliver(
            receive->route,
            transport::PrivateInternetParcel{parcel.eventId, parcel.expiration, std::move(parcel.packet)}, current);
        co_return co_await delivering;
    };
    m_inbox = std::make_unique<PrivateInternetInbox>(m_setup.wrap, std::move(hooks));
}

// Nothing is closed here, and tracked work holds a bare pointer to the gateway, so close() has to
// be awaited before the gateway is destroyed.
PrivateInternetGateway::~PrivateInternetGateway() = default;

ProtocolTime PrivateInternetGateway::now() const { return m_setup.catalog->now(); }

// Every step after a wait leans on this test. It turns false for all routes as soon as closing
// begins or the guard says no, and a missing guard counts as no.
bool PrivateInternetGateway::owns(const RouteRef& route) const {
    return !m_closing && m_setup.guard && m_setup.guard() && m_setup.catalog->owns(route);
}

PrivateInternetGateway::ReceiveRouteRef PrivateInternetGateway::receiver(const std::string& key) const {
    const auto found = m_receivers.find(key);
    if (found == m_receivers.end() || !owns(found->second->route)) return nullptr;
    return found->second;
}

// Gives the stored time even when it has already passed; waiting() is the one that compares it
// with the clock.
std::optional<ProtocolTime> PrivateInternetGateway::retryAt(const std::string& address) const {
    const auto found = m_retries.find(address);
    if (found == m_retries.end()) return std::nullopt;
    return found->second.retryAt;
}

bool PrivateInternetGateway::waiting(const std::string& address) const {
    const auto found = m_retries.find(address);
    return found != m_retries.end() && now() < found->second.retryAt;
}

// Sets the next moment this address may be tried, for publishing and listening alike. The delay
// doubles with each failure, and a random part shorter than the delay is added, so that relays
// which failed together are not all tried together. One attempt gives 2 s plus 0 to 1999 ms; seven
// give 128 s, cut to 120 s, plus up to 119999 ms.
void PrivateInternetGateway::failed(const std::string& address) {
    Retry& retry = m_retries[address];
    retry.attempts = std::min(retry.attempts + 1, kMostAttempts);
    const std::int64_t delay = std::min<std::int64_t>(std::int64_t{1} << retry.attempts, kLongestDelaySeconds);
    std::uint8_t bytes[4];
    m_setup.random(bytes);
    const std::uint32_t draw = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
                               (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
    // The delay is at least 2 s, so the divisor is never zero, and at most 120000, so it fits 32
    // bits.
    const std::int64_t jitter = static_cast<std::int64_t>(draw % static_cast<std::uint32_t>(delay * 1000));
    retry.retryAt = now() + std::chrono::seconds(delay) + std::chrono::milliseconds(jitter);
    if (m_setup.failed) m_setup.failed("Private internet relay failed: " + address);
}

// Runs work in the background and keeps a result that close() can wait for. An exception ends here
// as a warning, so it neither reaches the caller nor stops close().
void PrivateInternetGateway::track(std::function<QCoro::Task<void>()> work) {
    const std::uint64_t id = m_nextTracked++;
    SharedResult<void> done;
    // Entered before the work starts, because the work may finish without suspending and its erase
    // must find the entry.
    m_tracked.emplace(id, done);
    // The coroutine takes everything as parameters, so its frame owns the work function. That
    // matters for lambdas that are coroutines themselves: they read their captures from the
    // function object, which must live until they end.
    [](PrivateInternetGateway* self, std::uint64_t id, SharedResult<void> done,
       std::function<QCoro::Task<void>()> work) -> QCoro::Task<void> {
        try {
            auto running = work();
            co_await running;
        } catch (...) {
            if (self->m_setup.failed) {
                self->m_setup.failed("Private internet relay work failed: " +
                                     describeException(std::current_exception()));
            }
        }
        // Erased before completion, since completing may resume close(), which looks at the map
        // again. Nothing touches the gateway after that, as it may be gone by then.
        self->m_tracked.erase(id);
        done.complete();
    }(this, id, done, std::move(work));
}

void PrivateInternetGateway::retire(std::shared_ptr<transport::PrivateInternetRelay> relay) {
    if (!relay) return;
    track([relay]() -> QCoro::Task<void> {
        const SharedResult<void> closing = relay->close();
        co_await closing;
    });
}

// --- publishing ---------------------------------------------------------------------------

QCoro::Task<bool> PrivateInternetGateway::publish(transport::PrivateInternetRouteRef given, NostrEvent wrap,
                                                  transport::PrivateInternetCheck admitted) {
    const RouteRef route = m_setup.catalog->activeRoute(given ? given->contactKey : std::string());
    // The caller must hold the very route object that is active now; an older route of the same
    // contact is refused. A second publication during a running one is turned down with false, not
    // queued.
    if (m_publishing || !route || route.get() != given.get() || !owns(route) || !admitted || !admitted()) {
        co_return false;
    }
    SharedResult<bool> running = SharedResult<bool>::fromTask(publishing(route, std::move(wrap), admitted));
    // A publication that finished at once is not remembered, or it would block the next one until
    // the reset below.
    if (!running.isFinished()) m_publishing = running;
    bool accepted = false;
    try {
        accepted = co_await running;
    } catch (...) {
        accepted = false;
    }
    if (m_publishing && m_publishing->sameAs(running)) m_publishing.reset();
    co_return accepted;
}

// Tries the contact's relays in their listed order and stops at the first that accepts. False
// covers a wrap for someone else, a withdrawn route and relays that all failed or are waiting out
// a delay.
QCoro::Task<bool> PrivateInternetGateway::publishing(RouteRef route, NostrEvent wrap,
                                                     transport::PrivateInternetCheck admitted) {
    const std::optional<NostrWrapAddress> address = NostrGiftWrap::address(wrap);
    if (!address || !route->remote() || address->recipient != route->remote()->recipientKey()) co_return false;
    const auto wanted = [this, route, admitted] { return owns(route) && admitted(); };
    for (const std::string& relayAddress : route->remote()->relays()) {
        if (!wanted()) co_return false;
        if (waiting(relayAddress)) continue;
        bool accepted = false;
        std::shared_ptr<transport::PrivateInternetRelay> relay;
        try {
            relay = transport::PrivateInternetRelay::publish(m_setup.openSocket, wanted, relayAddress, wrap,
                                                             m_setup.contentLimit, *m_setup.timers);
            // Kept in a member so that cancelPublicationIfRetired(), reconcile() and close() can
            // end the connection while this coroutine is suspended.
            m_publication = relay;
            const SharedResult<void> opening = relay->open();
            co_await opening;
            if (wanted()) {
                const SharedResult<bool> verdict = relay->accepted();
                accepted = co_await verdict;
            }
        } catch (...) {
            accepted = false;
        }
        if (relay) {
            const SharedResult<void> closing = relay->close();
            try {
                co_await closing;
            } catch (...) {
            }
        }
        // One of those may have taken the member over already, so it is cleared only while it
        // still holds this relay.
        if (m_publication == relay) m_publication.reset();
        if (accepted && wanted()) co_return true;
        // A relay is charged with a failure only while the publication is still wanted; a
        // connection ended because the route was withdrawn says nothing about the relay.
        if (wanted()) failed(relayAddress);
    }
    co_return false;
}

// The member is emptied before the relay is retired, so the same relay is not retired twice from
// here.
void PrivateInternetGateway::cancelPublicationIfRetired() {
    if (m_publication && !m_publication->active()) retire(std::exchange(m_publication, nullptr));
}

// --- listening ----------------------------------------------------------------------------

ReservationRef PrivateInternetGateway::reservationFor(const RouteRef& route) {
    auto reservation = std::make_shared<PrivateInternetReceiveReservation>();
    reservation->receiveKey = route->local().recipientKey();
    reservation->expiry = epochSeconds(route->expiresAt());
    const std::shared_ptr<PrivateInternetRouteCatalog> catalog = m_setup.catalog;
    reservation->key = [this, catalog, route]() -> QCoro::Task<std::optional<SecretBytes>> {
        if (!owns(route)) co_return std::nullopt;
        auto borrowing = catalog->borrowKey(route, [this, route] { return owns(route); }, true);
        co_return co_await borrowing;
    };
    if (route->remote()) reservation->senderKey = nostrBytes(route->remote()->senderKey(), 32);
    return reservation;
}

// Can be called again at any time, as pairs already listened to are skipped. When the gateway is
// closed or the guard says no, the wanted map stays empty, so the receivers are all dropped and
// the subscriptions retired.
void PrivateInternetGateway::reconcile() {
    const bool open = !m_closing && m_setup.guard && m_setup.guard();
    std::map<std::string, RouteRef> wanted;
    std::vector<RouteRef> routes;
    if (open) routes = m_setup.catalog->activeRoutes();
    for (const RouteRef& route : routes) wanted[route->local().recipientKey()] = route;
    std::erase_if(m_receivers, [&wanted](const auto& entry) {
        const auto found = wanted.find(entry.first);
        // A new route object under an unchanged key also removes the receiver, because its
        // reservation lends the key for the old route.
        return found == wanted.end() || found->second != entry.second->route;
    });
    for (const auto& [pair, listening] : m_listening) {
        const auto found = m_receivers.find(pair.first);
        if (!listening->relay->active() || found == m_receivers.end() || !owns(found->second->route)) {
            // The entry stays in the map until listen() sees the relay closed and erases it. Until
            // then it takes up a place under the limit and keeps the same pair from being opened
            // twice.
            retire(listening->relay);
        }
    }
    if (!open) {
        retire(std::exchange(m_publication, nullptr));
        return;
    }
    std::vector<std::pair<RouteRef, std::string>> pairs;
    for (const RouteRef& route : routes) {
        for (const std::string& relay : route->local().relays()) pairs.emplace_back(route, relay);
    }
    // Turns are needed only when there are more pairs than places; otherwise a subscription stays
    // open until it fails or is retired.
    const bool rotation = pairs.size() > kListeningLimit;
    // The cursor lives on between calls, so pairs left out this time come first next time. Each
    // pair is looked at once at most: with five pairs and the cursor at 3, the order is 3, 4, 0,
    // 1, 2, ending early when the places are full.
    for (std::size_t i = 0; i < pairs.size() && m_listening.size() < kListeningLimit; ++i) {
        const RouteRef route = pairs[m_cursor % pairs.size()].first;
        const std::string address = pairs[m_cursor % pairs.size()].second;
        ++m_cursor;
        const std::string key = route->local().recipientKey();
        if (m_listening.contains({key, address}) || waiting(address)) continue;
        ReceiveRouteRef& receive = m_receivers[key];
        // All relays of a route share one receiver, hence one reservation, which the identity
        // tests in the deliver hook and in the check below rely on.
        if (!receive) receive = std::make_shared<const ReceiveRoute>(ReceiveRoute{route, reservationFor(route)});
        const ReceiveRouteRef chosen = receive;
        auto listening = std::make_shared<Listening>();
        const auto stillWanted = [this, key, chosen] {
            const auto found = m_receivers.find(key);
            return found != m_receivers.end() && found->second == chosen;
        };
        try {
            listening->relay = transport::PrivateInternetRelay::subscribe(
                m_setup.openSocket, stillWanted, m_setup.catalog->curve(), address, m_setup.contentLimit,
                std::make_shared<Subscriber>([this] { return epochSeconds(now()); }, chosen->reservation, *m_inbox),
                key, *m_setup.timers);
        } catch (...) {
            failed(address);
            continue;
        }
        // Must be in the map before the work is tracked, because listen() may run at once and
        // returns without doing anything when it finds no entry.
        m_listening[{key, address}] = listening;
        track([this, key, address, chosen, rotation]() { return listen(key, address, chosen, rotation); });
    }
}

QCoro::Task<void> PrivateInternetGateway::listen(std::string key, std::string address, ReceiveRouteRef receive,
                                                 bool rotated) {
    const auto found = m_listening.find({key, address});
    if (found == m_listening.end()) co_return;
    const std::shared_ptr<Listening> listening = found->second;
    const std::shared_ptr<transport::PrivateInternetRelay> relay = listening->relay;
    bool broke = false;
    try {
        // Opening begins before the timer is made, so the time spent connecting counts towards the
        // turn.
        const SharedResult<void> opening = relay->open();
        if (rotated) {
            listening->rotation = m_setup.timers->createTimer(kRotation, Timer::Mode::singleShot);
            // The timer belongs to the listening it ends: its callback holds
            // that listening weakly, or the two would keep each other (and
            // the relay subscription) alive after the turn is over.
            const std::weak_ptr<Listening> turn = listening;
            QObject::connect(listening->rotation.get(), &Timer::fired, listening->rotation.get(), [turn] {
                const std::shared_ptr<Listening> ending = turn.lock();
                if (!ending) return;
                // Set before closing, since the close resumes the wait below and the flag has to
                // be readable by then.
                ending->rotated = true;
                ending->relay->close();
            });
            listening->rotation->start();
        }
        co_await opening;
        const SharedResult<void> closed = relay->closed();
        co_await closed;
    } catch (...) {
        broke = true;
    }
    // An end that nobody asked for counts as a failure: an error, or a close without a finished
    // turn while the route is still owned. A turn that ran out quietly brings no delay, so the
    // relay can be chosen again at once.
    if (owns(receive->route) && (broke || !listening->rotated)) failed(address);
    if (listening->rotation) listening->rotation->stop();
    const SharedResult<void> closing = relay->close();
    try {
        co_await closing;
    } catch (...) {
    }
    const auto still = m_listening.find({key, address});
    // Only its own entry is removed, never a later listening under the same pair.
    if (still != m_listening.end() && still->second == listening) m_listening.erase(still);
}

// --- closing ------------------------------------------------------------------------------

QCoro::Task<void> PrivateInternetGateway::close() {
    if (m_closed) {
        const SharedResult<void> first = *m_closed;
        co_await first;
        co_return;
    }
    SharedResult<void> closed;
    m_closed = closed;
    // Set before anything is retired, so owns() is already false when the listenings wake and
    // their closing is not recorded as relay failures.
    m_closing = true;
    m_receivers.clear();
    for (const auto& [pair, listening] : m_listening) retire(listening->relay);
    retire(std::exchange(m_publication, nullptr));
    // The first entry is read afresh each time, because finished work erases itself and more may
    // be added during a wait.
    while (!m_tracked.empty()) {
        const SharedResult<void> next = m_tracked.begin()->second;
        co_await next;
    }
    // The publication is not tracked, so it is awaited separately; the copy is needed because
    // publish() resets the member when it resumes.
    if (m_publishing) {
        const SharedResult<bool> publication = *m_publishing;
        try {
            co_await publication;
        } catch (...) {
        }
    }
    // The inbox goes last, when no subscription is left that could still pass it a wrap.
    auto closingInbox = m_inbox->close();
    co_await closingInbox;
    closed.complete();
}

}  // namespace ulvox::private_internet
