// GroupPosting: a member's post to a group: the request checks, the one
// change that seals a parcel for every joined member, queues them and keeps
// the message entry, repeats of a request recognized by its token, and the
// commit check that the store asks around the write.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class GroupEngineCore;

struct GroupPostRequest {
    std::string groupId;
    std::string text;
    // When the user acted, for a request sent later.
    std::optional<ProtocolTime> actionTime;
    std::optional<std::string> actionToken;
    std::optional<GroupAttachment> attachment;
    // Whether the caller still wants the post; asked again at the commit.
    std::function<bool()> canAdmit;
    std::optional<std::int64_t> expectedEpoch;
    std::optional<std::string> replyTo;
    std::vector<GroupMention> mentions;
    std::optional<GroupPoll> poll;
    std::optional<std::int64_t> express;
    bool meetingPoint = false;
    bool safetyStatus = false;
    std::optional<std::string> safetyToken;
    bool sos = false;
    std::optional<std::string> sosToken;
    std::optional<AuthorUpdate> sosUpdate;
    std::optional<std::string> sosUpdateToken;
    std::optional<ArrivalCheckIn> arrival;
    std::optional<std::string> arrivalToken;
    std::optional<SharedLocation> location;
};

// The request checks, in their order; ArgumentError with the first broken.
void checkGroupPostRequest(const GroupPostRequest& request, ProtocolTime now);

class GroupPosting {
public:
    explicit GroupPosting(GroupEngineCore& core) : m_core(core) {}

    // The message id; a repeat of a request gives the first post's id.
    QCoro::Task<std::string> post(GroupPostRequest request);

private:
    GroupEngineCore& m_core;
};

}  // namespace ulvox
