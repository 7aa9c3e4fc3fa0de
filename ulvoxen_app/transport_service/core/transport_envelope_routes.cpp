#include "ulvoxen_app/transport_service/core/transport_envelope_routes.h"

#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QFuture>

#include "ulvox_async/cancellation.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/session/committed_channel.h"

namespace ulvox::transport {

class TransportEnvelopeRoutes::LaneRoute final : public EnvelopeRoute {
public:
    LaneRoute(std::weak_ptr<AuthenticatedFastLane> lane, std::shared_ptr<std::int64_t> sends)
        : m_lane(std::move(lane)), m_sends(std::move(sends)) {}

    bool open() const override {
        const auto lane = m_lane.lock();
        return lane && lane->connected();
    }

    QCoro::Task<void> send(Bytes bytes, EnvelopeRouteSend options) override {
        // The lane is not held across the wait: its owner may close and drop
        // it meanwhile, which ends the send.
        auto sending = [&] {
            const std::shared_ptr<AuthenticatedFastLane> lane = m_lane.lock();
            if (!lane) throw StateError(kFastLinkClosed);
            ++*m_sends;
            return lane->send(std::move(bytes), options.waitForReceipt, options.priority, std::move(options.current));
        }();
        co_await sending;
    }

private:
    std::weak_ptr<AuthenticatedFastLane> m_lane;
    std::shared_ptr<std::int64_t> m_sends;
};

namespace {

// The channel's withdrawal token, cancelled once the signal finishes. An
// abandoned signal (its send gone) fails the future: nothing runs then. The
// signal can outlive the channel, so the continuation runs in the
// application's context.
CancellationToken withdrawal(const SharedResult<void>& cancelled) {
    CancellationSource source;
    if (cancelled.isFinished()) {
        source.cancel();
    } else {
        cancelled.future().then(QCoreApplication::instance(), [source]() mutable { source.cancel(); });
    }
    return source.token();
}

}  // namespace

class TransportEnvelopeRoutes::ChannelRoute final : public EnvelopeRoute {
public:
    ChannelRoute(std::weak_ptr<CommittedChannel> channel, std::shared_ptr<std::int64_t> sends)
        : m_channel(std::move(channel)), m_sends(std::move(sends)) {}

    bool open() const override {
        const auto channel = m_channel.lock();
        return channel && !channel->isClosed();
    }

    QCoro::Task<void> send(Bytes bytes, EnvelopeRouteSend options) override {
        // As with lanes: the channel's session owns it, not the send.
        auto sending = [&] {
            const std::shared_ptr<CommittedChannel> channel = m_channel.lock();
            if (!channel) throw StateError(kChannelClosed);
            ++*m_sends;
            CommittedSendOptions committed;
            committed.priority = options.priority;
            committed.current = std::move(options.current);
            if (options.cancelled) committed.cancelled = withdrawal(*options.cancelled);
            return channel->send(std::move(bytes), options.waitForReceipt, std::move(committed));
        }();
        co_await sending;
    }

private:
    std::weak_ptr<CommittedChannel> m_channel;
    std::shared_ptr<std::int64_t> m_sends;
};

TransportEnvelopeRoutes::TransportEnvelopeRoutes(LaneLookup lanes, ChannelLookup channels)
    : m_lanes(std::move(lanes)), m_channels(std::move(channels)) {}

TransportEnvelopeRoutes::~TransportEnvelopeRoutes() = default;

namespace {

// The route of the key's current target: the kept one while the target is
// the same, else a new one (or none, and the entry dropped).
template <typename Entries, typename Target, typename Make>
auto routeOf(Entries& entries, const std::string& key, const std::shared_ptr<Target>& target, Make make)
    -> decltype(entries.begin()->second.route) {
    const auto found = entries.find(key);
    if (!target) {
        if (found != entries.end()) entries.erase(found);
        return nullptr;
    }
    if (found != entries.end() && found->second.target.lock() == target) return found->second.route;
    auto route = make(target);
    entries.insert_or_assign(key, typename Entries::mapped_type{target, route});
    return route;
}

}  // namespace

std::shared_ptr<EnvelopeRoute> TransportEnvelopeRoutes::fastLane(const std::string& peer) {
    const std::shared_ptr<AuthenticatedFastLane> lane = m_lanes ? m_lanes(peer) : nullptr;
    return routeOf(m_laneRoutes, peer, lane,
                   [this](const auto& target) { return std::make_shared<LaneRoute>(target, m_laneSends); });
}

std::shared_ptr<EnvelopeRoute> TransportEnvelopeRoutes::directChannel(const std::string& endpoint) {
    const std::shared_ptr<CommittedChannel> channel = m_channels ? m_channels(endpoint) : nullptr;
    return routeOf(m_channelRoutes, endpoint, channel,
                   [this](const auto& target) { return std::make_shared<ChannelRoute>(target, m_channelSends); });
}

}  // namespace ulvox::transport
