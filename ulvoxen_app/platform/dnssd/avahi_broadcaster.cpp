// DNS-SD announcements through Avahi.
#include "ulvoxen_app/platform/dnssd/avahi_broadcaster.h"

#include <memory>
#include <string>
#include <utility>

#include <QCoroTask>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/strlst.h>

#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/dnssd/qt_avahi_poll.h"

namespace ulvox {
namespace {

// Publishes one service through an Avahi entry group and turns Avahi's C callbacks into a result
// that a coroutine can await. `initialize()` builds the poll, the client and the group. `start()`
// then fills and commits the group and waits on `m_established`, which `onGroup` and `onClient`
// complete or fail. `start()` throws unless `initialize()` has succeeded first. Stopping,
// initialising again and destruction all go through `release()`.
std::string avahiReason(int error) { return avahi_strerror(error); }

class AvahiBroadcast final : public DnsSdBroadcast {
public:
    AvahiBroadcast(TimerFactory& timers, DnsSdService service) : m_timers(timers), m_service(std::move(service)) {}
    ~AvahiBroadcast() override { release(); }

    QCoro::Task<void> initialize() override {
        release();
        m_poll = std::make_unique<QtAvahiPoll>();
        int error = 0;
        // Without the no-fail flag, a missing daemon makes this return null with `error` set, so
        // the caller hears of it here. The callback gets `this` as a raw pointer, so the client
        // must be freed before the object goes.
        m_client = avahi_client_new(m_poll->api(), static_cast<AvahiClientFlags>(0), &AvahiBroadcast::onClient, this, &error);
        if (m_client == nullptr) {
            m_poll.reset();
            throw StateError(AvahiBroadcaster::kUnavailable + avahiReason(error));
        }
        m_group = avahi_entry_group_new(m_client, &AvahiBroadcast::onGroup, this);
        if (m_group == nullptr) {
            // The reason is read before `release()`, which frees the client that holds the error
            // number.
            const auto reason = avahiReason(avahi_client_errno(m_client));
            release();
            throw StateError(AvahiBroadcaster::kUnavailable + reason);
        }
        co_return;
    }

    QCoro::Task<void> start() override {
        if (m_group == nullptr) throw StateError(std::string(AvahiBroadcaster::kUnavailable) + "not initialised");
        AvahiStringList* text = nullptr;
        // Avahi prepends each pair, so walking backwards keeps the attributes' own order: for a, b
        // the loop adds b, then a, and the list reads a, b. With no attributes the list stays
        // null, which Avahi takes as empty.
        for (auto it = m_service.attributes.rbegin(); it != m_service.attributes.rend(); ++it) {
            text = avahi_string_list_add_pair(text, it->first.c_str(), it->second.c_str());
        }
        const int added = avahi_entry_group_add_service_strlst(
            m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, static_cast<AvahiPublishFlags>(0), m_service.name.c_str(),
            m_service.type.c_str(), nullptr, nullptr, m_service.port, text);
        // Avahi does not take over the list, so it is freed before the result is checked and the
        // throw below cannot leak it.
        avahi_string_list_free(text);
        if (added < 0) throw StateError(AvahiBroadcaster::kUnavailable + avahiReason(added));
        // Set before the commit, so that a state change reported afterwards finds something to
        // complete.
        m_established = std::make_shared<detail::Rendezvous<void>>();
        const int committed = avahi_entry_group_commit(m_group);
        if (committed < 0) throw StateError(AvahiBroadcaster::kUnavailable + avahiReason(committed));
        if (m_groupState == AVAHI_ENTRY_GROUP_ESTABLISHED) co_return;
        auto established = m_established;
        auto waiting = withTimeout(m_timers, AvahiBroadcaster::kEstablishTime, awaitEstablished(established),
                                   std::string("DNS-SD broadcast not established"));
        co_await std::move(waiting);
    }

    QCoro::Task<void> stop() override {
        release();
        co_return;
    }

private:
    // Takes the pointer by value: the coroutine frame then keeps the rendezvous alive while it
    // waits, even if the member is replaced.
    static QCoro::Task<void> awaitEstablished(std::shared_ptr<detail::Rendezvous<void>> established) {
        co_await detail::Rendezvous<void>::awaitable(established);
    }

    static void onClient(AvahiClient*, AvahiClientState state, void* userdata) {
        auto* self = static_cast<AvahiBroadcast*>(userdata);
        if (state == AVAHI_CLIENT_FAILURE) self->fail("the daemon went away");
    }

    static void onGroup(AvahiEntryGroup*, AvahiEntryGroupState state, void* userdata) {
        auto* self = static_cast<AvahiBroadcast*>(userdata);
        self->m_groupState = state;
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED && self->m_established) {
            self->m_established->setValue(detail::Wake::queued);
        } else if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // No other name is tried; a waiting `start()` fails with this reason.
            self->fail("the service name is taken");
        } else if (state == AVAHI_ENTRY_GROUP_FAILURE) {
            self->fail(avahiReason(avahi_client_errno(self->m_client)));
        }
    }

    void fail(const std::string& reason) {
        // Before the first `start()` there is no rendezvous, so a failure reported during
        // `initialize()` is dropped here.
        if (!m_established) return;
        m_established->setError(std::make_exception_ptr(StateError(AvahiBroadcaster::kUnavailable + reason)),
                                detail::Wake::queued);
    }

    // Goes from dependent to owner: freeing the client also frees its groups, so the group must go
    // first, and the client still uses the poll while it is freed. The nulled pointers make a
    // second call harmless. Resetting the state matters too, since a leftover established state
    // would let the next `start()` return without waiting.
    void release() {
        if (m_group != nullptr) avahi_entry_group_free(m_group);
        m_group = nullptr;
        if (m_client != nullptr) avahi_client_free(m_client);
        m_client = nullptr;
        m_poll.reset();
        m_groupState = AVAHI_ENTRY_GROUP_UNCOMMITED;
    }

    TimerFactory& m_timers;
    DnsSdService m_service;
    std::unique_ptr<QtAvahiPoll> m_poll;
    AvahiClient* m_client = nullptr;
    AvahiEntryGroup* m_group = nullptr;
    AvahiEntryGroupState m_groupState = AVAHI_ENTRY_GROUP_UNCOMMITED;
    std::shared_ptr<detail::Rendezvous<void>> m_established;
};

}  // namespace

AvahiBroadcaster::AvahiBroadcaster(TimerFactory& timers) : m_timers(timers) {}

// Only builds the object; the daemon is first contacted in `initialize()`. The broadcast keeps a
// reference to the timers, which must outlive it.
std::unique_ptr<DnsSdBroadcast> AvahiBroadcaster::create(const DnsSdService& service) {
    return std::make_unique<AvahiBroadcast>(m_timers, service);
}

}  // namespace ulvox
