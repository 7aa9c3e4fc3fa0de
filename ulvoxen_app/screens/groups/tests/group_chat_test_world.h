// A group conversation on fake ports: one group of the local member "me"
// and "ben" (both joined), its messages as the engine stores them, and
// every call the screen makes recorded, each asynchronous one waiting on a
// result the test completes.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

namespace ulvox::test {

// 2026-06-15 12:00 UTC.
inline constexpr std::int64_t kChatNow = 1781524800000;
// 1781524800 exactly, as the millisecond value is a whole number of seconds and the division drops
// nothing.
inline constexpr std::int64_t kChatNowSeconds = kChatNow / 1000;

// Builds one stored post that is live at kChatNow: sent a minute before it and expiring an hour
// after. The extras are applied after the defaults, through set instead of append, so that a test
// can name a default key such as "read" and give it another value.
inline ValueMap chatMessage(const std::string& id, const std::string& author, const std::string& text,
                            std::vector<ValueMap::Entry> extra = {}) {
    ValueMap map;
    map.append(Value("id"), Value(id));
    map.append(Value("author"), Value(author));
    map.append(Value("text"), Value(text));
    map.append(Value("time"), Value(kChatNow - 60000));
    // The engine keeps a post's expiry in protocol milliseconds.
    map.append(Value("expires"), Value(kChatNow + 3600000));
    // The local member's own posts start out read; a post by "ben" starts unread.
    map.append(Value("read"), Value(author == "me"));
    for (auto& [key, value] : extra) map.set(std::move(key), std::move(value));
    return map;
}

// The manifest names "me" and "ben" whatever is passed; `joined` only changes who has joined. With
// {"me"}, for example, Ben is still a member but has not joined.
inline std::shared_ptr<PrivateGroup> chatGroup(std::int64_t epoch = 1, std::vector<std::string> joined = {"me", "ben"},
                                               std::vector<ValueMap> messages = {}, bool gathering = false) {
    std::string manifest = R"({"id":"g1","name":"Family","owner":"me","epoch":)" + std::to_string(epoch) +
                           R"(,"members":[{"id":"me","name":"Mia"},{"id":"ben","name":"Ben"}])";
    // The event object goes in before the closing brace is added below. The commitment comes to 44
    // characters: 43 letters, then the "=" that opens the next literal.
    if (gathering) {
        manifest += R"(,"event":{"version":1,"open":true,"routeCommitment":")" + std::string(43, 'A') +
                    R"(=","organizers":["me"]})";
    }
    manifest += "}";
    auto group = std::make_shared<PrivateGroup>(manifest, "sig");
    group->accepted = true;
    group->joined = std::move(joined);
    // Each map is moved into its own shared const record, the form in which the group holds its
    // posts.
    for (ValueMap& message : messages) group->messages.push_back(std::make_shared<const ValueMap>(std::move(message)));
    return group;
}

// The result is taken by value, so the suspended coroutine holds its own handle: giving the
// world's field a new result does not disturb a call already waiting.
inline QCoro::Task<void> waitOn(SharedResult<void> result) { co_await result; }

inline QCoro::Task<std::string> postWait(SharedResult<void> result) {
    co_await result;
    co_return std::string("post-1");
}

// The value is copied when the call is made, not when the result completes. A test therefore sets
// its answer before the screen asks; a change made while the call waits has no effect on it.
template <typename T>
QCoro::Task<T> answerWith(SharedResult<void> result, T value) {
    co_await result;
    co_return value;
}

// The ports built here capture `this` and read the fields on each call, so a test can change a
// field between two calls. The world must stay at its address and outlive any controller that
// holds its ports.
struct GroupChatWorld {
    std::shared_ptr<const PrivateGroup> group = chatGroup();
    bool groupsReady = true;
    bool canCommunicate = true;
    bool permitted = true;
    bool mayHost = false;
    bool needsCode = false;
    bool mediaStarted = false;
    bool contactsRestricted = false;
    bool canCreatePoll = true;
    std::int64_t nowMs = kChatNow;
    bool visible = true;
    bool routeCurrent = true;
    // Bumped when the content is hidden: older guards fail.
    int visibility = 0;
    std::set<std::string> blacklisted;
    // Two separate refusals: `selectable` false gives no check at all when a suggestion is chosen,
    // while `selectionHolds` false lets the choice through and makes its check fail later.
    bool selectable = true;
    bool selectionHolds = true;
    std::map<std::string, std::map<std::string, PrivateReactionChoice>> reactions;

    std::vector<GroupPostRequest> posts;
    // Completed by default, so a post ends without help. To hold one in flight, a test puts a
    // fresh result here before the screen posts and completes or fails it later.
    SharedResult<void> post = SharedResult<void>::completed();
    int reads = 0;
    SharedResult<void> read = SharedResult<void>::completed();
    std::vector<std::pair<std::string, std::optional<PrivateReactionChoice>>> reacts;
    SharedResult<void> react = SharedResult<void>::completed();
    // The guard handed over with each reaction, in the same order as `reacts`, kept so that a test
    // can ask it again after hiding the content or changing the group.
    std::vector<GroupChatPorts::Check> reactChecks;
    // Empty means that the picker comes back without a file.
    std::optional<GroupPickedFile> picked;
    std::vector<GroupPickedFile> postedFiles;
    // What posting the picked file fails with, if anything.
    std::exception_ptr postFileError;
    int imagePreparations = 0;
    SharedResult<void> meeting = SharedResult<void>::completed();
    std::optional<GroupMeetingPointDraft> meetingAnswer;
    bool confirmAnswer = true;
    SharedResult<void> leave = SharedResult<void>::completed();
    int leaves = 0;
    std::vector<bool> groupViews;
    int cleared = 0;
    int errors = 0;
    std::vector<std::pair<QString, QString>> messages;
    std::vector<QString> problems;
    std::vector<std::int64_t> limits;
    int reactionFailures = 0;
    int taps = 0;
    std::vector<QString> opened;
    int closes = 0;
    // The engine's polls by post id, and what the poll actions were asked.
    std::map<std::string, GroupPollView> polls;
    std::vector<std::pair<std::string, std::size_t>> votes;
    std::vector<std::pair<std::string, std::size_t>> voterRequests;
    std::vector<std::string> pollCloses;
    // The bubble's actions: recorded, then handed on when set.
    std::vector<std::string> bubbleRequests;
    std::function<void(GroupBubblePresentation, GroupEntryMap, GroupBubbleMenuPorts)> bubbleActions;

    GroupChatPorts ports() {
        GroupChatPorts p;
        // Each read builds a new snapshot from the fields as they are now. It shares the group
        // pointer, so a snapshot taken before setMessages keeps the earlier group.
        p.read = [this] {
            GroupChatSnapshot s;
            s.group = group;
            s.groupsReady = groupsReady;
            s.canCommunicate = canCommunicate;
            s.permitted = permitted;
            s.localId = "me";
            s.nowMs = nowMs;
            s.mayHost = mayHost;
            s.needsCode = needsCode;
            s.mediaStarted = mediaStarted;
            s.contactsRestricted = contactsRestricted;
            s.canCreatePoll = canCreatePoll;
            return s;
        };
        p.filters.shows = [](const ValueMap&) { return true; };
        p.filters.blacklisted = [this](const std::string& id) { return blacklisted.count(id) != 0; };
        // Returns a copy. An id without reactions gives an empty map, and the lookup also leaves
        // an empty entry for it in `reactions`.
        p.reactionsFor = [this](const std::string& id) { return reactions[id]; };
        p.reactionPending = [](const std::string&) { return false; };
        p.canReactTo = [](const std::string&) { return true; };
        p.mentionsFor = [](const std::string&) { return std::vector<GroupMention>{}; };
        p.mentionableMembers = [this] {
            std::map<std::string, PeerProfile> members;
            for (const PeerProfile& member : group->members()) {
                // The key is the member's commitment within group "g1", the id that chatGroup
                // writes into its manifest. The two must stay the same, or the keys no longer
                // belong to the group on the screen.
                if (member.id != "me") members.emplace(PrivateGroup::memberCommitment("g1", member), member);
            }
            return members;
        };
        p.captureMentionSelection = [this](const std::string&) -> std::optional<GroupChatPorts::Check> {
            if (!selectable) return std::nullopt;
            return GroupChatPorts::Check([this] { return selectionHolds; });
        };
        p.verified = [](const PeerProfile& profile) { return profile.id == "ben"; };
        // The request is recorded before the wait, so `posts` also holds posts whose result is
        // still open or later fails.
        p.post = [this](GroupPostRequest request) {
            posts.push_back(request);
            return postWait(post);
        };
        p.readGroup = [this](GroupChatPorts::Check) {
            ++reads;
            return waitOn(read);
        };
        p.react = [this](std::string id, std::optional<PrivateReactionChoice> choice, GroupChatPorts::Check current,
                         std::int64_t) {
            reacts.emplace_back(id, choice);
            reactChecks.push_back(current);
            return waitOn(react);
        };
        p.leave = [this] {
            ++leaves;
            return waitOn(leave);
        };
        p.pickFile = [this] { return answerWith(SharedResult<void>::completed(), picked); };
        p.postFile = [this](GroupPickedFile file, GroupChatPorts::Check) {
            postedFiles.push_back(file);
            // This result is new for each file and already ended when waited on, so a file post is
            // never left in flight. The file is recorded even when postFileError makes the post
            // fail.
            SharedResult<void> posted;
            if (postFileError) {
                posted.fail(postFileError);
            } else {
                posted.complete();
            }
            return waitOn(posted);
        };
        p.pickExpress = [](QString) {
            return answerWith(SharedResult<void>::completed(), std::optional<ExpressMessage>(ExpressMessage::safe));
        };
        p.meetingPoint = [this](QString) { return answerWith(meeting, meetingAnswer); };
        p.confirm = [this](QString, QString) { return answerWith(SharedResult<void>::completed(), confirmAnswer); };
        p.captureVisible = [this] {
            // The count is copied into the guard. A guard taken at 0 fails after hide() raises the
            // count to 1, and stays failed even if the test sets `visible` back to true; only a
            // guard taken after that holds.
            const int at = visibility;
            return GroupChatPorts::Check([this, at] { return visible && visibility == at; });
        };
        p.contentVisible = [this] { return visible; };
        p.routeCurrent = [this] { return routeCurrent; };
        p.setGroupView = [this](bool shown) { groupViews.push_back(shown); };
        p.clearGroupView = [this] { ++cleared; };
        p.showError = [this] { ++errors; };
        p.message = [this](QString title, QString text) { messages.emplace_back(title, text); };
        p.attachmentProblem = [this](QString text) { problems.push_back(text); };
        p.attachmentLimit = [this](std::int64_t bytes) { limits.push_back(bytes); };
        p.imagePreparation = [this] { ++imagePreparations; };
        p.reactionFailed = [this] { ++reactionFailures; };
        p.tapFeedback = [this] { ++taps; };
        p.open = [this](QString entry) { opened.push_back(entry); };
        p.close = [this] { ++closes; };
        p.pollFor = [this](const std::string& id) -> std::optional<GroupPollView> {
            const auto found = polls.find(id);
            if (found == polls.end()) return std::nullopt;
            return found->second;
        };
        p.vote = [this](GroupEntryMap message, std::size_t option) {
            // A message without a text id is still recorded, under an empty string.
            votes.emplace_back(message->get("id").text() ? *message->get("id").text() : std::string(), option);
            return waitOn(SharedResult<void>::completed());
        };
        p.showPollVoters = [this](GroupEntryMap message, std::size_t option) {
            voterRequests.emplace_back(*message->get("id").text(), option);
        };
        p.closePoll = [this](GroupEntryMap message) { pollCloses.push_back(*message->get("id").text()); };
        p.bubbleActions = [this](GroupBubblePresentation bubble, GroupEntryMap message, GroupBubbleMenuPorts own) {
            // The id is recorded first because the bubble may be moved away on the next line,
            // which calls the world's own function only if a test has set one.
            bubbleRequests.push_back(bubble.id.toStdString());
            if (bubbleActions) bubbleActions(std::move(bubble), std::move(message), std::move(own));
        };
        return p;
    }

    // Both changes are needed: the flag answers contentVisible, and the count ends the guards
    // already handed out.
    void hide() {
        visible = false;
        ++visibility;
    }
    // Replaces the group instead of changing it, since the screen may share the old one. Only the
    // joined members carry over: the epoch goes back to 1 unless it is passed, and a gathering's
    // event is dropped.
    void setMessages(std::vector<ValueMap> entries, std::int64_t epoch = 1) {
        auto next = chatGroup(epoch, group->joined);
        for (ValueMap& message : entries) next->messages.push_back(std::make_shared<const ValueMap>(std::move(message)));
        group = next;
    }
};

}  // namespace ulvox::test
