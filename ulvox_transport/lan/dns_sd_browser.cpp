/*
 * Keeps the listeners of a browser and brings posted events to them through the Qt event loop.
 * Each subscription gets its own number, and each post queues one call on a QObject inside the
 * shared state. Who receives an event is settled at delivery, so a listener removed after the post
 * gets nothing.
 */
#include "ulvox_transport/lan/dns_sd_browser.h"

#include <cstdint>
#include <map>
#include <utility>

#include <QObject>

namespace ulvox {

const std::string* DnsSdDiscoveredService::attribute(const std::string& key) const {
    for (const auto& entry : attributes) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

DnsSdBrowser::~DnsSdBrowser() = default;

DnsSdBrowserFactory::~DnsSdBrowserFactory() = default;

struct DnsSdSubscribers::State {
    std::map<std::uint64_t, DnsSdBrowser::Listener> listeners;
    std::uint64_t next = 0;
    // Queued deliveries die with it.
    QObject context;
};

DnsSdSubscribers::DnsSdSubscribers() : m_state(std::make_shared<State>()) {}

DnsSdSubscribers::~DnsSdSubscribers() = default;

std::function<void()> DnsSdSubscribers::subscribe(DnsSdBrowser::Listener listener) {
    const std::uint64_t id = m_state->next++;
    m_state->listeners.emplace(id, std::move(listener));
    // The weak pointer lets the callback be called after the set is gone, when it does nothing.
    return [weak = std::weak_ptr<State>(m_state), id] {
        if (const auto state = weak.lock()) state->listeners.erase(id);
    };
}

void DnsSdSubscribers::post(DnsSdEvent event) {
    State* state = m_state.get();
    QMetaObject::invokeMethod(
        &state->context,
        [state, event = std::move(event)] {
            // A copy is walked so that a listener may subscribe or unsubscribe during the call;
            // the check below skips one that an earlier listener removed.
            const auto listeners = state->listeners;
            for (const auto& [id, listener] : listeners) {
                if (state->listeners.contains(id)) listener(event);
            }
        },
        Qt::QueuedConnection);
}

void DnsSdSubscribers::clear() { m_state->listeners.clear(); }

}  // namespace ulvox
