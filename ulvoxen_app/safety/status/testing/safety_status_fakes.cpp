/*
 * Stands in for the storage and the group engine behind the safety status, in memory, so that a
 * test can count, delay and fail their work. Reads, puts and posts use up their failure counter
 * before anything else changes, so a failed put or post leaves no trace. Posts that succeed land
 * in one list, which both the duplicate check and the per-group count read.
 */
#include "ulvoxen_app/safety/status/testing/safety_status_fakes.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

QCoro::Task<std::optional<std::string>> MemorySafetyRecords::read(std::string id) {
    if (failReads > 0) {
        // With failReads at 1 this read throws and the next one works. In a coroutine the throw
        // reaches whoever awaits the task, not the plain call.
        --failReads;
        throw StateError("Storage unavailable");
    }
    const auto found = rows.find(id);
    co_return found == rows.end() ? std::nullopt : std::optional<std::string>(found->second);
}

QCoro::Task<void> MemorySafetyRecords::put(std::string id, std::string data) {
    if (failPuts > 0) {
        --failPuts;
        throw StateError("Storage unavailable");
    }
    ++puts;
    rows[id] = std::move(data);
    co_return;
}

QCoro::Task<void> MemorySafetyRecords::remove(std::string id) {
    rows.erase(id);
    co_return;
}

std::string FakeSafetyHost::newToken() {
    std::string token = "tok" + std::to_string(++tokens);
    // The first token is tok1 padded with twenty A's to 24 characters; the counter keeps later
    // ones distinct.
    token.resize(24, 'A');
    return token;
}

std::vector<safety::SafetyGroupView> FakeSafetyHost::groups() const { return groupList; }

std::optional<safety::SafetyGroupView> FakeSafetyHost::group(const std::string& id) const {
    for (const auto& group : groupList) {
        if (group.id == id) return group;
    }
    return std::nullopt;
}

bool FakeSafetyHost::holdsSafetyPost(const std::string& groupId, const std::string& token,
                                     const std::string& text) const {
    return std::any_of(posts.begin(), posts.end(), [&](const SafetyPost& post) {
        return post.groupId == groupId && post.token == token && post.text == text && post.author == device;
    });
}

QCoro::Task<void> FakeSafetyHost::postSafety(std::string groupId, std::string text, std::int64_t epoch,
                                             std::string token) {
    if (hold) {
        // The coroutine keeps its own copy, so a test may replace or reset hold while this post is
        // suspended.
        auto waiting = *hold;
        co_await waiting;
    }
    if (failPosts > 0) {
        --failPosts;
        throw StateError("Group not accepted");
    }
    posts.push_back({std::move(groupId), std::move(text), epoch, std::move(token), device});
}

safety::SafetyGroupView& FakeSafetyHost::addGroup(const std::string& id, const std::string& name,
                                                  std::int64_t epoch) {
    safety::SafetyGroupView view;
    view.id = id;
    view.name = name;
    view.epoch = epoch;
    view.permitted = view.accepted = view.rosterHasLocal = view.joinedByLocal = view.otherJoined = true;
    groupList.push_back(view);
    // The reference points into groupList, and the next addGroup may invalidate it.
    return groupList.back();
}

std::size_t FakeSafetyHost::postsTo(const std::string& groupId) const {
    return static_cast<std::size_t>(
        std::count_if(posts.begin(), posts.end(), [&](const SafetyPost& post) { return post.groupId == groupId; }));
}

}  // namespace ulvox::test
