// GroupMediaPumps: puts the group media transfer's queued work on the wire.
// A flush first runs the preparing pass (one at a time), then one pump per
// current member link and priority: blocks at media priority, everything
// else at control. A pump walks the works oldest first, sends each one
// that belongs on its link (probes flood to every neighbour but their
// source, data follows the neighbour that answered the probe, answers go
// back the way the probe came, stop notices go once to each neighbour),
// waits for each send, and settles the work after it. Nothing here runs on
// a timer: what is not acknowledged goes out again at the next flush. A send
// still waiting for its receipt over a link that is no longer current is
// given up at the next flush, so that its work goes out over the link that
// is (or another way) instead of waiting for the old session's end; a send
// that fails once its link is gone is an expected loss, not reported.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/groups/media/group_media_context.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/groups/media/group_media_work.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GroupMediaPreparation;

class GroupMediaPumps {
public:
    GroupMediaPumps(GroupMediaContext& context, GroupMediaPreparation& preparation);

    // The preparing pass and one round of pumps over the links current now.
    // Fails only when the transfer cannot start; the rest goes to `report`.
    QCoro::Task<void> flush();
    // The running pump of the link's peer and the priority, or a new one.
    SharedResult<void> pump(GroupMediaLink link, TransmissionPriority priority);
    // The preparing pass that runs, if one does.
    std::optional<SharedResult<void>> preparing() const { return m_preparing; }

    // Whether the link should carry the work now.
    bool selects(const GroupMediaLink& link, const GroupMediaWork& work, const std::string& local) const;
    static TransmissionPriority priorityOf(const GroupMediaHeader& header);

private:
    // A send waiting in its link's send, and what gives it up.
    struct SendInFlight {
        std::function<bool()> linkCurrent;
        CancellationSource cancellation;
        std::string peerId;
        TransmissionPriority priority;
    };

    QCoro::Task<void> flushSteps();
    // Gives up the sends whose link is no longer current and waits for
    // their pumps to end, so that the links current now get their own.
    QCoro::Task<void> giveUpClosedLinks();
    QCoro::Task<void> prepareOnce(std::uint64_t token);
    QCoro::Task<void> sendPending(GroupMediaLink link, TransmissionPriority priority);
    QCoro::Task<void> attempt(GroupMediaLink link, TransmissionPriority priority, std::string id,
                              std::shared_ptr<const GroupMediaWork> work);
    QCoro::Task<void> settle(GroupMediaLink link, std::string id, std::shared_ptr<const GroupMediaWork> work);

    GroupMediaContext& m_context;
    GroupMediaPreparation& m_preparation;
    std::optional<SharedResult<void>> m_preparing;
    std::uint64_t m_preparingToken = 0;
    std::map<std::uint64_t, SendInFlight> m_sendsInFlight;
    std::uint64_t m_nextSend = 0;
};

}  // namespace ulvox
