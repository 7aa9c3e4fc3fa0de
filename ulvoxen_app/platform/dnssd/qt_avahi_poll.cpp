// Avahi's polling abstraction on the Qt event loop.
#include "ulvoxen_app/platform/dnssd/qt_avahi_poll.h"

#include <sys/time.h>

#include <chrono>

#include <QObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <avahi-common/timeval.h>
#include <avahi-common/watch.h>

// The types Avahi leaves to the poll's provider.
struct AvahiWatch {
    // `wanted` is what Avahi last asked for, `happened` the event of the latest dispatch.
    int fd = -1;
    AvahiWatchEvent wanted{};
    AvahiWatchEvent happened{};
    AvahiWatchCallback callback = nullptr;
    void* userdata = nullptr;
    // Made without a parent, so freeAvahiWatch has to dispose of both; null until applyAvahiWatch
    // first creates them.
    QPointer<QSocketNotifier> read;
    QPointer<QSocketNotifier> write;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void* userdata = nullptr;
    QPointer<QTimer> timer;
};

namespace ulvox {
namespace {

// The event is stored first so that a callback asking through avahiWatchEvents gets the one being
// delivered. The callback may free the watch, so nothing touches it afterwards. A descriptor both
// readable and writable arrives as two calls, one per notifier.
void dispatchAvahiWatch(AvahiWatch* watch, AvahiWatchEvent event) {
    watch->happened = event;
    watch->callback(watch, watch->fd, event, watch->userdata);
}

// Notifiers follow the wanted events; each is made once and only enabled
// or disabled afterwards, as a callback may update its own watch.
void applyAvahiWatch(AvahiWatch* watch) {
    if (!watch->read) {
        watch->read = new QSocketNotifier(watch->fd, QSocketNotifier::Read);
        QObject::connect(watch->read, &QSocketNotifier::activated, [watch] { dispatchAvahiWatch(watch, AVAHI_WATCH_IN); });
    }
    if (!watch->write) {
        watch->write = new QSocketNotifier(watch->fd, QSocketNotifier::Write);
        QObject::connect(watch->write, &QSocketNotifier::activated,
                         [watch] { dispatchAvahiWatch(watch, AVAHI_WATCH_OUT); });
    }
    // A new QSocketNotifier starts enabled, so this has to follow its creation: a write notifier
    // left on unwanted would fire on nearly every loop pass, as a socket is usually writable.
    watch->read->setEnabled((watch->wanted & AVAHI_WATCH_IN) != 0);
    watch->write->setEnabled((watch->wanted & AVAHI_WATCH_OUT) != 0);
}

AvahiWatch* newAvahiWatch(const AvahiPoll*, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                          void* userdata) {
    auto* watch = new AvahiWatch;
    watch->fd = fd;
    watch->wanted = event;
    watch->callback = callback;
    watch->userdata = userdata;
    applyAvahiWatch(watch);
    return watch;
}

void updateAvahiWatch(AvahiWatch* watch, AvahiWatchEvent event) {
    watch->wanted = event;
    applyAvahiWatch(watch);
}

AvahiWatchEvent avahiWatchEvents(AvahiWatch* watch) { return watch->happened; }

void freeAvahiWatch(AvahiWatch* watch) {
    // May run inside the notifier's own signal: the notifiers go later.
    for (auto* notifier : {watch->read.data(), watch->write.data()}) {
        if (!notifier) continue;
        // Silenced before the deferred deletion, because the lambdas hold a bare pointer to the
        // watch that is deleted below.
        notifier->setEnabled(false);
        QObject::disconnect(notifier, nullptr, nullptr, nullptr);
        notifier->deleteLater();
    }
    delete watch;
}

void armAvahiTimeout(AvahiTimeout* timeout, const struct timeval* tv) {
    // Null switches the timeout off; the timer object stays, and a later update can start it
    // again.
    if (tv == nullptr) {
        timeout->timer->stop();
        return;
    }
    // avahi_age gives the microseconds since tv: negative while it lies ahead.
    const auto waitMicros = -avahi_age(tv);
    // Rounded up so that the conversion does not shorten the wait: 1500 microseconds ahead become
    // (1500 + 999) / 1000 = 2 ms. A time already reached gives 0, which fires from the event loop
    // and not inside this call.
    const auto waitMillis = waitMicros <= 0 ? 0 : (waitMicros + 999) / 1000;
    timeout->timer->start(std::chrono::milliseconds(waitMillis));
}

AvahiTimeout* newAvahiTimeout(const AvahiPoll*, const struct timeval* tv, AvahiTimeoutCallback callback,
                              void* userdata) {
    auto* timeout = new AvahiTimeout;
    timeout->callback = callback;
    timeout->userdata = userdata;
    timeout->timer = new QTimer;
    timeout->timer->setSingleShot(true);
    // Single-shot, so the callback runs once per arming. It may free the timeout, which is why the
    // lambda does nothing after it.
    QObject::connect(timeout->timer, &QTimer::timeout, [timeout] { timeout->callback(timeout, timeout->userdata); });
    armAvahiTimeout(timeout, tv);
    return timeout;
}

void updateAvahiTimeout(AvahiTimeout* timeout, const struct timeval* tv) { armAvahiTimeout(timeout, tv); }

void freeAvahiTimeout(AvahiTimeout* timeout) {
    if (timeout->timer) {
        timeout->timer->stop();
        QObject::disconnect(timeout->timer, nullptr, nullptr, nullptr);
        timeout->timer->deleteLater();
    }
    delete timeout;
}

}  // namespace

// None of these functions reads the poll pointer or its userdata; the state lives in the watches
// and timeouts themselves.
QtAvahiPoll::QtAvahiPoll() : m_api(std::make_unique<AvahiPoll>()) {
    m_api->userdata = this;
    m_api->watch_new = &newAvahiWatch;
    m_api->watch_update = &updateAvahiWatch;
    m_api->watch_get_events = &avahiWatchEvents;
    m_api->watch_free = &freeAvahiWatch;
    m_api->timeout_new = &newAvahiTimeout;
    m_api->timeout_update = &updateAvahiTimeout;
    m_api->timeout_free = &freeAvahiTimeout;
}

QtAvahiPoll::~QtAvahiPoll() = default;

const AvahiPoll* QtAvahiPoll::api() const { return m_api.get(); }

}  // namespace ulvox
