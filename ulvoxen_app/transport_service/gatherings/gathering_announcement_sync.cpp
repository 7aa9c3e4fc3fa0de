#include "ulvoxen_app/transport_service/gatherings/gathering_announcement_sync.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"

namespace ulvox::transport {

GatheringAnnouncementSync::GatheringAnnouncementSync(Ports ports) : m_ports(std::move(ports)) {}

GatheringAnnouncementSync::~GatheringAnnouncementSync() {
    m_closed = true;
    for (auto& [key, work] : m_work) {
        if (!work.cancelled.isFinished()) work.cancelled.complete();
    }
}

bool GatheringAnnouncementSync::delivered(const GatheringEdge& edge, std::int64_t revision) const {
    const auto sent = m_sent.find(edge.key());
    return sent != m_sent.end() && sent->second.token == edge.token && sent->second.revision == revision;
}

void GatheringAnnouncementSync::sync() {
    if (m_closed || !m_ports.running()) return;
    for (const auto& stored : m_ports.edges()) {
        const GatheringEdgeKey& key = stored.first;
        const GatheringEdge& edge = stored.second;
        // 1
        const std::optional<std::int64_t> revision = m_ports.ownedRevision(edge.group);
        // 2
        if (const auto running = m_work.find(key); running != m_work.end()) {
            Work& work = running->second;
            if (work.cancelled.isFinished()) continue;
            if (revision && work.revision == *revision && work.token == edge.token && m_ports.current(edge)) continue;
            work.cancelled.complete();
            continue;
        }
        // 3
        if (!revision || !m_ports.current(edge)) continue;
        // 4
        if (delivered(edge, *revision)) continue;
        // 5
        const ProtocolTime now = m_ports.now();
        if (const auto backoff = m_backoff.find(key);
            backoff != m_backoff.end() && backoff->second.revision == *revision && backoff->second.notBefore > now) {
            continue;
        }
        // 6
        m_backoff[key] = Backoff{*revision, now + kBackoff};
        const SharedResult<void> cancelled;
        const std::function<bool()> context = m_ports.captureContext();
        const std::int64_t owned = *revision;
        const std::function<bool()> check = [this, context, edge, owned] {
            return context() && m_ports.current(edge) && m_ports.ownedRevision(edge.group) == owned;
        };
        const std::uint64_t id = ++m_next;
        m_work[key] = Work{cancelled, edge.token, owned, id};
        m_tasks.start([this, edge, owned, id, cancelled, check] { return deliver(edge, owned, id, cancelled, check); },
                      "gathering announcement");
    }
}

QCoro::Task<void> GatheringAnnouncementSync::deliver(GatheringEdge edge, std::int64_t revision, std::uint64_t id,
                                                     SharedResult<void> cancelled, std::function<bool()> check) {
    const GatheringEdgeKey key = edge.key();
    try {
        // Started on a queued call, never inside the synchronisation.
        auto yielding = yieldToEventLoop();
        co_await yielding;
        if (!cancelled.isFinished() && check()) {
            auto asking = m_ports.carrier(edge.group, revision, check);
            const std::optional<Carrier> carrier = co_await asking;
            if (carrier && !cancelled.isFinished() && check() && carrier->expires > m_ports.now()) {
                auto sending = m_ports.send(edge, carrier->bytes, carrier->expires, cancelled, check);
                co_await sending;
                if (check()) m_sent[key] = Sent{edge.token, revision};
            }
        }
    } catch (...) {
        // Later synchronisations try again, not before the back-off ends.
        m_ports.warn("Gathering announcement not delivered: " + describeException(std::current_exception()));
    }
    if (const auto running = m_work.find(key); running != m_work.end() && running->second.id == id) {
        m_work.erase(running);
    }
    if (m_closed) co_return;
    if (m_ports.ownedRevision(edge.group) != revision || m_ports.storedToken(key) != edge.token) sync();
}

QCoro::Task<void> GatheringAnnouncementSync::close() {
    m_closed = true;
    for (auto& [key, work] : m_work) {
        if (!work.cancelled.isFinished()) work.cancelled.complete();
    }
    auto closing = m_tasks.close();
    co_await closing;
}

}  // namespace ulvox::transport
