// What the companions of the group media transfer share: the engine, the
// file side and the state they act on, the transfer's task owner, and the
// few hooks back into the transfer (its start, liveness, kick and the
// registries of receptions, sends and link writes) as narrow callbacks, so
// that no companion holds the coordinator itself.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

class GroupMediaFiles;
class GroupMediaTransferState;
class PrivateGroupEngine;
class TaskOwner;

struct GroupMediaContext {
    PrivateGroupEngine& engine;
    GroupMediaFiles& files;
    GroupMediaTransferState& state;
    TaskOwner& tasks;
    std::function<std::vector<GroupMediaLink>()> links;
    std::function<bool(const GroupMediaHeader& header)> live;
    std::function<bool(const GroupMediaHeader& header)> dataCancelled;
    std::function<void(std::exception_ptr error)> report;
    std::function<void()> changed;
    std::function<void()> kick;
    std::function<Bytes(std::size_t count)> random;
    std::function<QCoro::Task<void>()> start;
    std::function<SharedResult<void>(GroupMediaHeader header, CancellationSource cancellation, QCoro::Task<void> work)>
        trackSend;
    std::function<std::optional<SharedResult<void>>(const std::string& peerId, TransmissionPriority priority)>
        runningLinkWrite;
    std::function<SharedResult<void>(std::string peerId, TransmissionPriority priority, QCoro::Task<void> work)>
        trackLinkWrite;
};

}  // namespace ulvox
