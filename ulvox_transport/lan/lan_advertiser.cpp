// The DNS-SD announcement of this device's LAN host.
#include "ulvox_transport/lan/lan_advertiser.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/lan/lan_log.h"

namespace ulvox {

DnsSdBroadcast::~DnsSdBroadcast() = default;
DnsSdBroadcaster::~DnsSdBroadcaster() = default;
LanBroadcast::~LanBroadcast() = default;

BonjourBroadcast::BonjourBroadcast(std::unique_ptr<DnsSdBroadcast> platform) : m_platform(std::move(platform)) {}

QCoro::Task<void> BonjourBroadcast::start() {
    auto initializing = m_platform->initialize();
    co_await std::move(initializing);
    // Marked before the platform's start, so that stop() still reaches the platform when that
    // start fails. A failed initialize() leaves the mark unset and stop() does nothing.
    m_started = true;
    auto starting = m_platform->start();
    co_await std::move(starting);
}

QCoro::Task<void> BonjourBroadcast::stop() {
    if (!m_started) co_return;
    auto stopping = m_platform->stop();
    co_await std::move(stopping);
}

LanAdvertiser::LanAdvertiser(DnsSdBroadcaster& broadcaster)
    : LanAdvertiser([&broadcaster](const DnsSdService& service) -> std::unique_ptr<LanBroadcast> {
          return std::make_unique<BonjourBroadcast>(broadcaster.create(service));
      }) {}

LanAdvertiser::LanAdvertiser(CreateBroadcast createBroadcast) : m_createBroadcast(std::move(createBroadcast)) {}

LanAdvertiser::~LanAdvertiser() { m_tasks.cancel(); }

DnsSdService LanAdvertiser::describe(const PeerProfile& publicProfile, std::uint16_t port,
                                     const std::optional<std::string>& liveVideoRoom) {
    DnsSdService service;
    service.name = kNamePrefix + publicProfile.id.substr(0, 10);
    service.type = kServiceType;
    service.port = port;
    service.attributes = LanAnnouncement::lanAttributes(publicProfile);
    if (liveVideoRoom) service.attributes.emplace_back("liveVideo", *liveVideoRoom);
    return service;
}

std::string LanAdvertiser::announcementKey(const DnsSdService& service) {
    auto attributes = service.attributes;
    // Sorting keeps the order of the attributes out of the key: a list of b, a gives the same text
    // as a, b, so a mere reordering does not restart the broadcast.
    std::stable_sort(attributes.begin(), attributes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ValueMap sorted;
    for (const auto& [key, text] : attributes) sorted.set(key, text);
    const Value key(Value::List{Value(service.name), Value(service.type), Value(static_cast<std::int64_t>(service.port)),
                                Value(std::move(sorted))});
    return toJsonText(key);
}

SharedResult<void> LanAdvertiser::publish(std::optional<DnsSdService> service) {
    if (m_closed && service) return SharedResult<void>::completed();
    // The key is taken before the next line moves the description away.
    m_desiredKey = service ? std::optional<std::string>(announcementKey(*service)) : std::nullopt;
    m_desired = std::move(service);
    // A change is already running. Its drain() compares against the new wish on its next turn, so
    // this caller shares that run's result.
    if (m_run) return *m_run;
    SharedResult<void> result;
    // Set before the task starts because runDrain() clears it. The local result is returned below
    // for the same reason: m_run may be empty again by then.
    m_run = result;
    if (!m_tasks.start([this, result] { return runDrain(result); }, "LAN announcement")) {
        m_run.reset();
        result.fail(std::make_exception_ptr(StateError(kTaskOwnerClosed)));
    }
    return result;
}

SharedResult<void> LanAdvertiser::close() {
    m_closed = true;
    return publish(std::nullopt);
}

// The second half covers a broadcast that exists without a key while none is wanted: both keys are
// empty and equal, yet it still has to be stopped.
bool LanAdvertiser::needsUpdate() const { return m_activeKey != m_desiredKey || (m_active && !m_desired); }

QCoro::Task<void> LanAdvertiser::runDrain(SharedResult<void> result) {
    std::exception_ptr failure;
    try {
        auto draining = drain();
        co_await std::move(draining);
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared before the result is settled, so that a publish made from here on starts a new run
    // and does not join this finished one.
    m_run.reset();
    // A failure is not retried here. The wish stays in m_desired, and the next publish tries
    // again.
    if (failure) {
        qCWarning(lcLan) << "announcement change failed";
        result.fail(failure);
        co_return;
    }
    if (!needsUpdate()) {
        result.complete();
        co_return;
    }
    // If the wish moved on after drain's last check, a new run takes it up, and this result ends
    // the way that run ends.
    auto next = publish(m_desired);
    try {
        co_await next.wait(m_tasks.token());
        result.complete();
    } catch (const OperationCancelled&) {
        throw;
    } catch (...) {
        result.fail(std::current_exception());
    }
}

QCoro::Task<void> LanAdvertiser::drain() {
    while (true) {
        if (m_activeKey == m_desiredKey && (!m_active || m_desired)) co_return;
        if (m_active) {
            auto stopping = m_active->stop();
            // If stopping throws, the broadcast and its key are kept, so the next run tries to
            // stop it again before starting another.
            co_await withCancellation(m_tasks.token(), std::move(stopping));
            m_active.reset();
            m_activeKey.reset();
        }
        if (!m_desired) co_return;
        // Copies, because publish() can replace the wish while the start is awaited. If A is
        // starting when B is published, A's key is recorded, the next turn sees that it differs
        // from B's, stops A and starts B.
        const auto wanted = *m_desired;
        const auto key = m_desiredKey;
        m_active = m_createBroadcast(wanted);
        std::exception_ptr failure;
        try {
            auto starting = m_active->start();
            co_await withCancellation(m_tasks.token(), std::move(starting));
            m_activeKey = key;
        } catch (const OperationCancelled&) {
            throw;
        } catch (...) {
            failure = std::current_exception();
        }
        // Handled outside the catch block, since a coroutine cannot await inside one. The
        // broadcast is stopped as far as it got, an error from that is only logged, and the caller
        // receives the start's own failure.
        if (failure) {
            try {
                auto stopping = m_active->stop();
                co_await withCancellation(m_tasks.token(), std::move(stopping));
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception& error) {
                qCDebug(lcLan) << "stopping a broadcast that failed to start failed:" << error.what();
            }
            m_active.reset();
            m_activeKey.reset();
            std::rethrow_exception(failure);
        }
    }
}

}  // namespace ulvox
