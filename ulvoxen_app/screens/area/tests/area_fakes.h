// The area screens' port as a test drives it: the posts and notices it
// holds, the flag decisions, and publications that each wait on a gate the
// test opens, succeed or fail with a given error.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/area/area_ports.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox::test {

// Answers the port's queries from plain public members that a test fills and reads directly.
// Publishing a post or notice and withdrawing a notice follow one path: record the request, wait
// on the shared gate, throw a configured failure, and only then change the lists. None of these
// calls runs the watchers, so a test that changes the posts calls changeArea to make subscribers
// read again. Posts and notices share the flagged set and the flags record, so their ids must
// differ within a test.
class FakeAreaTransport final : public AreaScreensTransport {
public:
    ProtocolTime now() const override { return clock; }
    std::vector<AreaPost> visibleAreaPosts() const override {
        std::vector<AreaPost> shown;
        for (const AreaPost& post : posts) {
            // When restricted, alerts alone pass; the order of posts is kept and the caller gets
            // copies.
            if (!restricted || post.alert) shown.push_back(post);
        }
        return shown;
    }
    bool isOwnAreaPost(const AreaPost& post) const override { return own.count(post.id) > 0; }
    bool isAreaFlagged(const AreaPost& post) const override { return flagged.count(post.id) > 0; }
    std::size_t estimatedAreaAudience(AreaReach) const override { return audience; }
    std::string areaAuthorId(const std::string& alias) const override {
        // An alias in resolved, such as alias-b, becomes contact-alias-b; an unknown one is
        // returned as it is.
        return resolved.count(alias) > 0 ? "contact-" + alias : alias;
    }
    // The arguments are taken by value because the coroutine can suspend at the gate, when a
    // reference to the caller's text might no longer be valid.
    QCoro::Task<AreaPost> publishArea(std::string text, std::optional<std::int64_t> express, AreaReach reach,
                                      std::optional<MutualAid> aid, bool alert) override {
        // Recorded before the wait, so a test sees the attempt while it is held back and also when
        // it fails.
        publications.push_back(text);
        // A copy of the current gate: replacing the member later affects later calls, not this
        // one.
        const SharedResult<void> waiting = gate;
        co_await waiting;
        // Read after the gate opens, so a test may still choose the failure while the publication
        // waits. It stays in force until the test clears it.
        if (publishFailure) std::rethrow_exception(publishFailure);
        AreaPost post;
        // Counts attempts, failed ones included: a success after one failure gets own-2.
        post.id = "own-" + std::to_string(publications.size());
        post.text = text;
        post.alert = alert;
        post.express = express;
        post.reach = reach;
        post.aid = aid;
        post.receivedAt = clock;
        // The new post has no author set; this set is what makes it the user's own.
        own.insert(post.id);
        posts.push_back(post);
        co_return post;
    }
    QCoro::Task<void> flagArea(std::string postId) override {
        flags.push_back(postId);
        // The attempt is already recorded here. Neither outcome touches the flagged set, so a test
        // that wants the post to show as flagged inserts its id there.
        if (flagFailure) throw StateError("Flag rate limit");
        co_return;
    }
    QCoro::Task<void> blockAreaAuthor(std::string alias) override {
        blocked.push_back(alias);
        // Removes every post of this alias; notices by the same alias stay.
        std::erase_if(posts, [&](const AreaPost& post) { return post.author.id == alias; });
        co_return;
    }
    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status) override {
        // Needs no gate and is recorded even when it fails; the post itself gets no update
        // attached.
        updates.push_back({postId, text, status});
        if (publishFailure) std::rethrow_exception(publishFailure);
        co_return;
    }
    std::shared_ptr<void> watchArea(std::function<void()> changed) override {
        // The returned pointer is the only owner of the callback, as the list keeps a weak one.
        // Dropping it ends the subscription.
        auto watch = std::make_shared<std::function<void()>>(std::move(changed));
        watchers.push_back(watch);
        return watch;
    }
    // What the transport raises after a change of the area.
    void changeArea() {
        for (const auto& watcher : watchers) {
            // Locking keeps the callback alive while it runs, even if it releases its own
            // subscription; expired entries are skipped.
            if (const auto held = watcher.lock()) (*held)();
        }
    }
    std::optional<std::int64_t> areaRelayCount(const std::string& id) const override {
        const auto found = relayCounts.find(id);
        // No entry means that no count is known, which differs from a stored zero.
        return found == relayCounts.end() ? std::nullopt : std::optional<std::int64_t>(found->second);
    }
    bool canReplyToAreaPost(const AreaPost& post) const override { return reachable.count(post.id) > 0; }
    bool areaReplyPending(const AreaPost& post) const override { return pending.count(post.id) > 0; }
    std::shared_ptr<PeerConnectionRequest> areaReplyRequest(const AreaPost& post) const override {
        const auto found = requests.find(post.id);
        return found == requests.end() ? nullptr : found->second;
    }
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>>& connectionRequests() override {
        return pendingRequests;
    }
    // Only records the request and gives the prepared answer; it neither marks the reply as
    // pending nor grants consent.
    QCoro::Task<bool> requestAreaReply(AreaPost post) override {
        replies.push_back(post.id);
        co_return replyAnswer;
    }

    std::optional<std::string> areaConversationId(const AreaPost& post) const override {
        return consented.count(post.id) > 0 ? std::optional<std::string>("contact-" + post.author.id) : std::nullopt;
    }

    bool canReadAreaNotices() const override { return readable; }
    bool canPublishAreaNotice() const override { return readable && publishable; }
    std::vector<AreaNotice> visibleAreaNotices() const override { return notices; }
    bool isAreaNoticeFlagged(const AreaNotice& notice) const override { return flagged.count(notice.id) > 0; }
    QCoro::Task<AreaNotice> publishAreaNotice(AreaNoticeContent content, std::function<bool()> check) override {
        publishedNotices.push_back(content.title);
        const SharedResult<void> waiting = gate;
        co_await waiting;
        if (publishFailure) std::rethrow_exception(publishFailure);
        // Asked after the wait, so a condition that lapsed while the notice was held back still
        // stops it. The title stays recorded.
        if (!check()) throw StateError("Notice publication unavailable");
        AreaNotice notice;
        notice.id = "notice-own-" + std::to_string(publishedNotices.size());
        notice.content = content;
        notice.own = true;
        // New notices go to the front, whereas published posts are appended.
        notices.insert(notices.begin(), notice);
        co_return notice;
    }
    QCoro::Task<void> withdrawAreaNotice(std::string noticeId, std::function<bool()> check) override {
        withdrawals.push_back(noticeId);
        const SharedResult<void> waiting = gate;
        co_await waiting;
        if (withdrawFailure) std::rethrow_exception(withdrawFailure);
        if (!check()) throw StateError("Notice withdrawal unavailable");
        // An id that is not on the board removes nothing and the call still succeeds.
        std::erase_if(notices, [&](const AreaNotice& notice) { return notice.id == noticeId; });
    }
    QCoro::Task<void> flagAreaNotice(std::string noticeId, std::function<bool()> check) override {
        // Unlike for posts, a refused check leaves no record, and it does not throw by itself.
        if (check()) flags.push_back(noticeId);
        if (flagFailure) throw StateError("Flag rate limit");
        co_return;
    }
    bool publicLiveVideoEntryAllowed() const override { return liveVideoAllowed; }
    bool liveVideoAllowed = false;

    AreaPost& add(const std::string& id, const std::string& alias, const std::string& name, const std::string& text) {
        AreaPost post;
        post.id = id;
        post.author.id = alias;
        post.author.name = name;
        post.text = text;
        post.receivedAt = clock;
        posts.push_back(post);
        // The reference is for setting further fields at once; the next add may move the vector's
        // elements and invalidate it.
        return posts.back();
    }
    AreaNotice& addNotice(const std::string& id, const std::string& alias, const std::string& title, bool mine = false) {
        AreaNotice notice;
        notice.id = id;
        notice.author.id = alias;
        notice.author.name = alias;
        notice.content.title = title;
        notice.content.text = "Text of " + title;
        notice.deadline = clock + std::chrono::hours(24);
        notice.own = mine;
        notices.push_back(notice);
        return notices.back();
    }

    // Stands still unless a test sets it, so receipt times and the 24-hour notice deadlines are
    // the same in each run.
    ProtocolTime clock = ProtocolTime(std::chrono::hours(24 * 20000));
    std::vector<AreaPost> posts;
    std::vector<AreaNotice> notices;
    std::set<std::string> own, flagged, resolved, reachable, pending, consented;
    // The authors' incoming requests by post, and the list they stand in.
    std::map<std::string, std::shared_ptr<PeerConnectionRequest>> requests;
    QProperty<std::vector<std::shared_ptr<PeerConnectionRequest>>> pendingRequests;
    std::map<std::string, std::int64_t> relayCounts;
    bool restricted = false;
    bool readable = true;
    bool publishable = true;
    bool replyAnswer = true;
    std::size_t audience = 0;
    // Completed unless a test replaces it with an open one.
    SharedResult<void> gate = SharedResult<void>::completed();
    std::exception_ptr publishFailure;
    std::exception_ptr withdrawFailure;
    bool flagFailure = false;
    std::vector<std::string> publications, publishedNotices, withdrawals, flags, blocked, replies;
    struct Update {
        std::string postId;
        std::string text;
        AuthorUpdateStatus status;
        bool operator==(const Update&) const = default;
    };
    std::vector<Update> updates;
    std::vector<std::weak_ptr<std::function<void()>>> watchers;
};

}  // namespace ulvox::test
