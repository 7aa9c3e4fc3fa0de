// What the area screens take of the transport service's public area: the
// posts and notices it shows, the flag decisions, publishing, withdrawing,
// replies and blocking. The composition root binds it over the transport
// service's public area; tests fake it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/area/area_post.h"

namespace ulvox {

class PeerConnectionRequest;

class AreaScreensTransport {
public:
    virtual ~AreaScreensTransport() = default;

    // The router's protocol time.
    virtual ProtocolTime now() const = 0;

    // Posts.
    virtual std::vector<AreaPost> visibleAreaPosts() const = 0;
    virtual bool isOwnAreaPost(const AreaPost& post) const = 0;
    virtual bool isAreaFlagged(const AreaPost& post) const = 0;
    virtual std::size_t estimatedAreaAudience(AreaReach reach) const = 0;
    virtual std::string areaAuthorId(const std::string& alias) const = 0;
    virtual QCoro::Task<AreaPost> publishArea(std::string text, std::optional<std::int64_t> express, AreaReach reach,
                                              std::optional<MutualAid> aid, bool alert) = 0;
    virtual QCoro::Task<void> flagArea(std::string postId) = 0;
    virtual QCoro::Task<void> blockAreaAuthor(std::string alias) = 0;
    // An update of an own post (its text already begins with "Update: ").
    virtual QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) = 0;
    // How many nearby devices took over an own post or update; none while
    // the transport keeps no count of it.
    virtual std::optional<std::int64_t> areaRelayCount(const std::string& id) const = 0;
    // Calls `changed` after the posts, their flags, the relay counts or the
    // peers seen changed, for as long as the returned handle is held; none
    // when nothing can be watched.
    virtual std::shared_ptr<void> watchArea(std::function<void()> changed) = 0;

    // Replies to mutual-aid posts.
    virtual bool canReplyToAreaPost(const AreaPost& post) const = 0;
    virtual bool areaReplyPending(const AreaPost& post) const = 0;
    // The author's incoming connection request, when one is known; null
    // otherwise. Its pairing dialog answers it.
    virtual std::shared_ptr<PeerConnectionRequest> areaReplyRequest(const AreaPost& post) const = 0;
    // The pending requests such a request stands in, which its dialog
    // follows; they live as long as the transport service.
    virtual QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>>& connectionRequests() = 0;
    virtual QCoro::Task<bool> requestAreaReply(AreaPost post) = 0;
    // The author's id when it is a contact with a consented conversation.
    virtual std::optional<std::string> areaConversationId(const AreaPost& post) const = 0;

    // The notice board.
    virtual bool canReadAreaNotices() const = 0;
    virtual bool canPublishAreaNotice() const = 0;
    virtual std::vector<AreaNotice> visibleAreaNotices() const = 0;
    virtual bool isAreaNoticeFlagged(const AreaNotice& notice) const = 0;
    virtual QCoro::Task<AreaNotice> publishAreaNotice(AreaNoticeContent content, std::function<bool()> check) = 0;
    virtual QCoro::Task<void> withdrawAreaNotice(std::string noticeId, std::function<bool()> check) = 0;
    virtual QCoro::Task<void> flagAreaNotice(std::string noticeId, std::function<bool()> check) = 0;

    // Public live video: the publish options offer to start one only while
    // this holds (an adult, discoverable, allowed to communicate, in front).
    virtual bool publicLiveVideoEntryAllowed() const = 0;
};

}  // namespace ulvox
