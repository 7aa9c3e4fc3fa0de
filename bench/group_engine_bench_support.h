// What the private group engine benchmarks share: a store that commits at
// once, the awaiting of a task on its own event loop, fixed member
// identities and the stored record of a group with every member joined.
#pragma once

#include <QCoroTask>
#include <QEventLoop>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_store.h"

namespace ulvox::bench {

// Commits at once, as a store whose transaction never waits, and counts
// the records written.
class GroupBenchStore final : public GroupStore {
public:
    GroupRecordList records;
    std::size_t written = 0;
    QCoro::Task<GroupRecordList> load() override {
        GroupRecordList copy = records;
        co_return copy;
    }
    QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string>, std::function<bool()>) override {
        written += upserts.size();
        co_return;
    }
};

// Runs the task to its end on a loop of its own; its error is rethrown.
inline void runGroupTask(QCoro::Task<void> task) {
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    auto drive = [&](QCoro::Task<void> inner) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto driving = drive(std::move(task));
    if (!done) loop.exec();
    if (error) std::rethrow_exception(error);
}

inline std::shared_ptr<const MeshIdentity> benchMemberIdentity(int index) {
    return std::make_shared<const MeshIdentity>(MeshIdentity::fromPrivateSeeds(
        Bytes(32, static_cast<std::uint8_t>(2 * index + 1)), Bytes(32, static_cast<std::uint8_t>(2 * index + 2))));
}

// Member index is "m" + index, named after it.
inline PeerProfile benchMemberProfile(int index) {
    PeerProfile profile;
    profile.id = "m" + std::to_string(index);
    profile.name = "Member " + std::to_string(index);
    profile.identity = benchMemberIdentity(index)->publicKeys();
    return profile;
}

// The stored "group|" record text of a group owned by member 0 with
// members 0 to lastMember, all joined, at epoch 1.
inline std::string benchGroupRecord(const std::string& groupId, int lastMember) {
    ValueList members;
    ValueList roster;
    std::vector<std::string> joined;
    for (int i = 0; i <= lastMember; ++i) {
        const PeerProfile profile = benchMemberProfile(i);
        members.emplace_back(profile.toJson());
        roster.emplace_back(PrivateGroup::memberCommitment(groupId, profile));
        joined.push_back(profile.id);
    }
    ValueMap manifest{{"id", groupId}, {"name", "Bench"}, {"owner", "m0"}, {"epoch", 1}};
    manifest.append("members", Value(members));
    manifest.append("roster", Value(roster));
    const std::string text = toJsonText(Value(manifest));
    PrivateGroup group(text, benchMemberIdentity(0)->sign(text));
    group.accepted = true;
    group.joined = joined;
    return toJsonText(Value(group.toJson(false)));
}

}  // namespace ulvox::bench
