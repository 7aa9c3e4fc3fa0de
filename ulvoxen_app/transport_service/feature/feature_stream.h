// FeatureBroadcast and FeatureStream: the incoming side of a feature port.
// The transport publishes each admitted record once on a broadcast; a
// port's stream is a view on it that keeps the records of its own binding,
// maps them to the feature's signal and drops whatever arrives after the
// port went stale. Closing the broadcast (at shutdown) ends every stream:
// each listener hears `done` once, and a stream listened to afterwards is
// done at once. A listener stays subscribed while the feature keeps the
// subscription it was given.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace ulvox::transport {

class FeatureSubscription {
public:
    virtual ~FeatureSubscription() = default;
};

template <typename T>
class FeatureBroadcast {
public:
    using OnEvent = std::function<void(const T&)>;
    using OnDone = std::function<void()>;

    FeatureBroadcast() = default;
    FeatureBroadcast(const FeatureBroadcast&) = delete;
    FeatureBroadcast& operator=(const FeatureBroadcast&) = delete;
    ~FeatureBroadcast() { close(); }

    std::shared_ptr<FeatureSubscription> listen(OnEvent onEvent, OnDone onDone) const {
        return listenOn(m_shared, std::move(onEvent), std::move(onDone));
    }

    void publish(const T& event) const {
        if (m_shared->closed) return;
        const auto listeners = m_shared->listeners;
        for (const auto& listener : listeners) {
            if (listener->active && listener->event) listener->event(event);
        }
    }

    void close() const {
        if (m_shared->closed) return;
        m_shared->closed = true;
        auto listeners = std::move(m_shared->listeners);
        m_shared->listeners.clear();
        for (const auto& listener : listeners) {
            if (!listener->active) continue;
            listener->active = false;
            if (listener->done) listener->done();
        }
    }

    bool closed() const { return m_shared->closed; }
    std::size_t listeners() const { return m_shared->listeners.size(); }

    // A stream of the records that `accept` maps to a signal; the broadcast
    // may go before the stream does.
    template <typename S>
    auto view(std::function<std::optional<S>(const T&)> accept) const;

private:
    struct Listener {
        OnEvent event;
        OnDone done;
        bool active = true;
    };
    struct Shared {
        std::vector<std::shared_ptr<Listener>> listeners;
        bool closed = false;
    };
    class Subscription final : public FeatureSubscription {
    public:
        Subscription(std::weak_ptr<Shared> shared, std::weak_ptr<Listener> listener)
            : m_shared(std::move(shared)), m_listener(std::move(listener)) {}
        ~Subscription() override {
            const auto listener = m_listener.lock();
            if (listener) listener->active = false;
            const auto shared = m_shared.lock();
            if (!shared || !listener) return;
            auto& all = shared->listeners;
            all.erase(std::remove(all.begin(), all.end(), listener), all.end());
        }

    private:
        std::weak_ptr<Shared> m_shared;
        std::weak_ptr<Listener> m_listener;
    };

    static std::shared_ptr<FeatureSubscription> listenOn(const std::shared_ptr<Shared>& shared, OnEvent onEvent,
                                                         OnDone onDone) {
        auto listener = std::make_shared<Listener>(Listener{std::move(onEvent), std::move(onDone), true});
        if (shared->closed) {
            listener->active = false;
            if (listener->done) listener->done();
        } else {
            shared->listeners.push_back(listener);
        }
        return std::make_shared<Subscription>(shared, listener);
    }

    std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
};

// A port's incoming stream of signals S.
template <typename S>
struct FeatureStream {
    std::function<std::shared_ptr<FeatureSubscription>(std::function<void(const S&)> onSignal,
                                                       std::function<void()> onDone)>
        listen;
};

template <typename T>
template <typename S>
auto FeatureBroadcast<T>::view(std::function<std::optional<S>(const T&)> accept) const {
    FeatureStream<S> stream;
    stream.listen = [shared = m_shared, accept = std::move(accept)](std::function<void(const S&)> onSignal,
                                                                    std::function<void()> onDone) {
        OnEvent forward = [accept, onSignal = std::move(onSignal)](const T& record) {
            if (!accept || !onSignal) return;
            if (std::optional<S> signal = accept(record)) onSignal(*signal);
        };
        return listenOn(shared, std::move(forward), std::move(onDone));
    };
    return stream;
}

}  // namespace ulvox::transport
