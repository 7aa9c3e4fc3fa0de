// GatheringAnnouncementSync: the owner's gathering announcement delivered
// over every gathering edge, once per edge record and revision. At most one
// delivery runs per edge key; a new revision, a replaced edge or an edge no
// longer current cancels it, and the next delivery starts when it ends. A
// revision is not started again for the same key within 20 seconds, so a
// failing edge is tried again by later synchronisations, not in a loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_edges.h"

namespace ulvox::transport {

class GatheringAnnouncementSync {
public:
    static constexpr std::chrono::seconds kBackoff{20};

    struct Carrier {
        Bytes bytes;
        ProtocolTime expires;
    };

    struct Ports {
        // The transport is not disposed and shuts nothing down, and the
        // groups are ready.
        std::function<bool()> running;
        // The stored edges, read in place: a synchronisation runs every
        // second, and nothing it calls while it walks them stores or drops
        // an edge (deliveries start on a queued call).
        std::function<const std::map<GatheringEdgeKey, GatheringEdge>&()> edges;
        std::function<bool(const GatheringEdge& edge)> current;
        // The token of the edge stored under the key now, if any.
        std::function<std::shared_ptr<const GatheringEdgeToken>(const GatheringEdgeKey& key)> storedToken;
        // The revision of the announcement this device owns for the group,
        // none when it owns none or it is withdrawn or expired.
        std::function<std::optional<std::int64_t>(const std::string& group)> ownedRevision;
        // A check that the group engine and the discovery identity are
        // still the ones of this moment.
        std::function<std::function<bool()>()> captureContext;
        std::function<QCoro::Task<std::optional<Carrier>>(std::string group, std::int64_t revision,
                                                          std::function<bool()> check)>
            carrier;
        // Sends the carrier to the edge's alias and waits for its receipt
        // until the carrier expires; ends when `cancelled` completes.
        std::function<QCoro::Task<void>(GatheringEdge edge, Bytes bytes, ProtocolTime expires,
                                        SharedResult<void> cancelled, std::function<bool()> check)>
            send;
        std::function<ProtocolTime()> now;
        std::function<void(const std::string& text)> warn;
    };

    explicit GatheringAnnouncementSync(Ports ports);
    ~GatheringAnnouncementSync();

    // Starts, leaves or cancels the delivery of every edge key.
    void sync();
    // Cancels every delivery and waits for them; none starts afterwards.
    QCoro::Task<void> close();

    std::size_t running() const { return m_work.size(); }
    bool delivered(const GatheringEdge& edge, std::int64_t revision) const;

private:
    struct Work {
        SharedResult<void> cancelled;
        std::shared_ptr<const GatheringEdgeToken> token;
        std::int64_t revision = 0;
        std::uint64_t id = 0;
    };
    struct Sent {
        std::shared_ptr<const GatheringEdgeToken> token;
        std::int64_t revision = 0;
    };
    struct Backoff {
        std::int64_t revision = 0;
        ProtocolTime notBefore;
    };

    QCoro::Task<void> deliver(GatheringEdge edge, std::int64_t revision, std::uint64_t id,
                              SharedResult<void> cancelled, std::function<bool()> check);

    Ports m_ports;
    std::map<GatheringEdgeKey, Work> m_work;
    std::map<GatheringEdgeKey, Backoff> m_backoff;
    std::map<GatheringEdgeKey, Sent> m_sent;
    std::uint64_t m_next = 0;
    bool m_closed = false;
    // Last: the deliveries it owns end before the maps they touch.
    TaskOwner m_tasks{"Gathering announcements closed"};
};

}  // namespace ulvox::transport
