// What the group engine's fuzz targets share: a store that keeps what it is
// given, the fuzz parties as group members, a signed group record, the
// engine's inputs, and a run of one engine task that swallows exactly the
// errors a refused input may raise.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::fuzz {

// Loads the records the harness put in; a commit only honours its check.
class FuzzGroupStore final : public GroupStore {
public:
    // A copy: QCoro's co_return moves out of a non-const lvalue.
    QCoro::Task<GroupRecordList> load() override { co_return GroupRecordList(records); }
    QCoro::Task<void> commit(GroupRecordList, std::vector<std::string>, std::function<bool()> canAdmit) override {
        if (canAdmit && !canAdmit()) throw GroupAdmissionCancelled();
        co_return;
    }
    GroupRecordList records;
};

inline PeerProfile fuzzGroupProfile(FuzzParty party, const char* id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = id;
    profile.identity = fuzzIdentity(party).publicKeys();
    return profile;
}

// A manifest of the group at `epoch` with `members` in order, the first its owner.
inline ValueMap fuzzGroupManifest(const std::string& id, const std::string& name, std::int64_t epoch,
                                  const std::vector<const PeerProfile*>& members) {
    ValueMap manifest{{"id", id}, {"name", name}, {"owner", members.front()->id}, {"epoch", epoch}};
    ValueList profiles;
    ValueList roster;
    for (const auto* member : members) {
        profiles.emplace_back(member->toJson());
        roster.emplace_back(PrivateGroup::memberCommitment(id, *member));
    }
    manifest.append("members", Value(std::move(profiles)));
    manifest.append("roster", Value(std::move(roster)));
    return manifest;
}

// The manifest signed by its owner, accepted and joined by every member, as
// the store holds it.
inline void storeFuzzGroup(FuzzGroupStore& store, const std::string& id, const ValueMap& manifest,
                           FuzzParty owner, const std::vector<const PeerProfile*>& members) {
    const std::string text = toJsonText(Value(manifest));
    PrivateGroup group(text, fuzzIdentity(owner).sign(text));
    group.accepted = true;
    for (const auto* member : members) group.joined.push_back(member->id);
    store.records.emplace_back("group|" + id, toJsonText(Value(group.toJson(false))));
}

// The engine's inputs for the device of `self`: every group permitted, nobody
// blocked, time from `nowMs`.
inline PrivateGroupEngineInputs fuzzGroupInputs(FuzzParty self, std::function<PeerProfile()> localProfile,
                                                std::shared_ptr<GroupStore> store, const std::int64_t* nowMs) {
    PrivateGroupEngineInputs inputs;
    inputs.identity = std::make_shared<const MeshIdentity>(fuzzIdentity(self).copy());
    inputs.localProfile = std::move(localProfile);
    inputs.store = std::move(store);
    inputs.permitted = [](const PrivateGroup&) { return true; };
    inputs.blocked = [](const std::string&) { return false; };
    inputs.now = [nowMs] { return ProtocolTime(std::chrono::milliseconds(*nowMs)); };
    return inputs;
}

namespace detail {
struct FuzzGroupRun {
    QEventLoop loop;
    bool done = false;
};

inline QCoro::Task<void> driveFuzzGroupTask(std::shared_ptr<FuzzGroupRun> state, QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (const Error&) {
    } catch (const GroupAdmissionCancelled&) {
    }
    state->done = true;
    state->loop.quit();
}
}  // namespace detail

// Runs the task to its end; the protocol's own errors and the admission
// marker are a refused input, anything else escapes to the fuzzer.
inline void runFuzzGroupTask(QCoro::Task<void> task) {
    auto state = std::make_shared<detail::FuzzGroupRun>();
    detail::driveFuzzGroupTask(state, std::move(task));
    if (!state->done) state->loop.exec();
}

}  // namespace ulvox::fuzz
