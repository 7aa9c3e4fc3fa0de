// GroupMediaPreparation: the preparing half of the sending side of the
// group media transfer, and the helpers that receiving and the pumps share
// with it. Each pass looks at up to two of this device's own posts whose
// attachment some member still lacks (a rotating cursor gives every post
// its turn), floods a probe toward each such member, and once an inventory
// has opened a source route, queues the missing blocks (at most eight of
// this device's own at once) and finally the completion notice. Every new
// work is one guarded save of the transfer state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/groups/media/group_media_context.h"
#include "ulvox_transport/groups/media/group_media_link.h"
#include "ulvox_transport/groups/media/group_media_work.h"

namespace ulvox {

class GroupAttachment;
class GroupMediaScope;
class PrivateGroup;
struct GroupMediaSourceRoute;

// A parcel sealed for sending and the check that guards the save of its work.
struct GroupMediaSealed {
    std::function<bool()> current;
    GroupMediaParcel packet;
};

class GroupMediaPreparation {
public:
    using WorkPtr = std::shared_ptr<const GroupMediaWork>;

    static constexpr std::int64_t kBlockBytes = 6144;
    static constexpr std::size_t kMaxOwnBlocks = 8;
    static constexpr std::size_t kPostsPerPass = 2;
    static constexpr std::int64_t kStaleRouteMicros = 10'000'000;
    static constexpr std::int64_t kProbeRenewalMs = 10'000;
    static constexpr std::int64_t kOpusPacketsAsked = 24;

    GroupMediaPreparation(GroupMediaContext& context,
                          std::function<QCoro::Task<void>(std::string groupId, std::string postId)> markRead);

    // One preparing pass; only the pumps' flush runs it, one at a time.
    QCoro::Task<void> prepare();

    // The encoding of [1]: the payload of queries, completions and stops.
    static Bytes controlPayload();
    // FormatError "Invalid group control" unless the payload is a list
    // whose first element is the integer 1.
    static void control(ByteView payload);

    bool needsSource(const PrivateGroup& group, const ValueMap& entry) const;
    // Before the work's expiry, and its header live.
    bool valid(const GroupMediaWork& work) const;
    // GroupAdmissionCancelled when no link may carry the header (an edge
    // given stands for itself alone) or it is not live any more.
    GroupMediaSealed seal(const GroupMediaHeader& header, ByteView payload,
                          const std::optional<GroupMediaLink>& edge = std::nullopt) const;
    // A header from this device on the route of the given one.
    GroupMediaHeader header(const GroupMediaHeader& from, const std::string& kind,
                            std::optional<std::string> acknowledged = std::nullopt, bool reply = false) const;
    std::vector<GroupMediaLink> outgoing(const GroupMediaHeader& header) const;
    bool maySend(const GroupMediaHeader& header, const GroupMediaLink& link) const;
    // The first current link to the member.
    std::optional<GroupMediaLink> link(const std::string& memberId) const;
    // The first stored query of the route.
    WorkPtr route(const std::optional<std::string>& routeId) const;
    // The post's "expires"; GroupAdmissionCancelled without the post.
    std::int64_t expiry(const GroupMediaHeader& header) const;
    // Some stored supported query of the same probe has a higher revision.
    bool supersededProbe(const GroupMediaHeader& header) const;
    // The parcel's route is no longer held here while a newer revision of
    // its probe is: its exchange has moved to the newer route for good.
    bool abandonedRoute(const GroupMediaHeader& header) const;
    // The receive scope of a stored received parcel, through its `via`.
    std::optional<GroupMediaScope> incoming(const GroupMediaWork& work) const;

    std::string localId() const;
    std::int64_t nowMs() const;
    std::int64_t nowMicros() const;

private:
    struct Candidate {
        std::shared_ptr<const PrivateGroup> group;
        std::shared_ptr<const ValueMap> post;
    };

    QCoro::Task<void> prepareSteps();
    QCoro::Task<void> recipient(Candidate candidate, GroupAttachment attachment, std::string member);
    QCoro::Task<void> fileBlocks(std::string job, WorkPtr probe, GroupAttachment attachment);
    QCoro::Task<void> opusBlocks(std::string job, GroupMediaSourceRoute source, WorkPtr probe,
                                 GroupAttachment attachment);
    // This device's own works of the job of that kind.
    std::vector<WorkPtr> ownWorks(const std::string& job, const std::string& kind) const;
    // Own blocks queued, valid and with some link that may carry them.
    std::vector<WorkPtr> blocksInFlight() const;
    GroupMediaHeader blockHeader(const GroupMediaWork& probe, const std::string& kind) const;
    // Some stored supported query under the probe key has a revision above the given one.
    bool newerProbeHeld(const std::string& probe, std::int64_t revision) const;

    GroupMediaContext& m_context;
    std::function<QCoro::Task<void>(std::string groupId, std::string postId)> m_markRead;
    std::int64_t m_cursor = 0;
};

}  // namespace ulvox
