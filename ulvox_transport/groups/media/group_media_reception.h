// GroupMediaReception: the receiving half of the group media transfer.
// Every parcel from a member link is verified against its sender, then
// dropped when nothing waits for it (a stopped job, an acknowledgement of
// nothing, a superseded probe, an own parcel come back, a query from a
// second neighbour), answered from what is stored (a repeated block from
// the receipt cache, any known parcel from its stored reply), forwarded
// one hop along its route unopened, or opened and handled as its
// addressee: a query answered with an inventory, a block or completion
// notice stored and acknowledged, an acknowledgement, inventory or stop
// applied. Read marks of received attachments become read
// acknowledgements for the author.
#pragma once

#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_transport/groups/media/group_media_context.h"
#include "ulvox_transport/groups/media/group_media_link.h"

namespace ulvox {

class GroupMediaPreparation;
class GroupMediaScope;

class GroupMediaReception {
public:
    GroupMediaReception(GroupMediaContext& context, GroupMediaPreparation& preparation);

    // The whole handling of one parcel; the caller parsed it once already.
    QCoro::Task<void> receive(GroupMediaLink link, Bytes bytes);
    // Read acknowledgements of the received copies of one attachment.
    QCoro::Task<void> markRead(std::string groupId, std::string postId);
    // The ids of the queued work that a stop with this header ends.
    std::set<std::string> queuedForStop(const GroupMediaHeader& header) const;

private:
    QCoro::Task<void> inventoryReply(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope,
                                     Bytes payload);
    QCoro::Task<void> acknowledgement(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope,
                                      Bytes payload);
    QCoro::Task<void> stop(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope, Bytes payload);
    QCoro::Task<void> request(GroupMediaLink link, GroupMediaParcel parcel, GroupMediaScope scope, Bytes payload);
    QCoro::Task<void> relay(GroupMediaLink link, GroupMediaParcel parcel);

    GroupMediaContext& m_context;
    GroupMediaPreparation& m_preparation;
};

}  // namespace ulvox
