// One change of the private group engine that edits one message entry, in
// an engine of 32 groups of 500 entries each, against its bound: encoding
// that one entry as JSON text. The engine must encode only what a change
// replaced, so the rest of its cost is the walk over what stayed the same.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <map>
#include <memory>
#include <string>

#include "bench/bound_ratio.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::group_engine_bench {
namespace {

// Commits at once, as a store whose transaction never waits.
class MemoryStore final : public GroupStore {
public:
    GroupRecordList records;
    QCoro::Task<GroupRecordList> load() override {
        GroupRecordList copy = records;
        co_return copy;
    }
    QCoro::Task<void> commit(GroupRecordList upserts, std::vector<std::string>, std::function<bool()>) override {
        written += upserts.size();
        co_return;
    }
    std::size_t written = 0;
};

void runOnLoop(QCoro::Task<void> task) {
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

PeerProfile profileOf(const MeshIdentity& identity, const std::string& id) {
    PeerProfile profile;
    profile.id = id;
    profile.name = id;
    profile.identity = identity.publicKeys();
    return profile;
}

void BM_EditOneEntryOf32x500(benchmark::State& state) {
    const MeshIdentity alice = MeshIdentity::fromPrivateSeeds(Bytes(32, 1), Bytes(32, 2));
    const MeshIdentity bob = MeshIdentity::fromPrivateSeeds(Bytes(32, 3), Bytes(32, 4));
    const PeerProfile aliceProfile = profileOf(alice, "alice");
    const PeerProfile bobProfile = profileOf(bob, "bob");
    auto store = std::make_shared<MemoryStore>();
    for (int g = 0; g < 32; ++g) {
        const std::string id = "group" + std::to_string(g);
        const ValueMap manifest{
            {"id", id}, {"name", "Group"}, {"owner", "alice"}, {"epoch", 1},
            {"members", Value(ValueList{Value(aliceProfile.toJson()), Value(bobProfile.toJson())})},
            {"roster", Value(ValueList{Value(PrivateGroup::memberCommitment(id, aliceProfile)),
                                       Value(PrivateGroup::memberCommitment(id, bobProfile))})}};
        const std::string text = toJsonText(Value(manifest));
        PrivateGroup group(text, alice.sign(text));
        group.accepted = true;
        group.joined = {"alice", "bob"};
        store->records.emplace_back("group|" + id, toJsonText(Value(group.toJson(false))));
        for (int m = 0; m < 500; ++m) {
            const std::string messageId = alice.id() + ":m" + std::to_string(m);
            const ValueMap entry{{"id", messageId},   {"author", "alice"}, {"text", "a post of ordinary length, " + std::to_string(m)},
                                 {"time", m},         {"expires", std::int64_t{10'000'000'000'000}},
                                 {"status", Value(ValueMap{{"bob", "delivered"}})}};
            store->records.emplace_back("message|" + id + "|" + messageId, toJsonText(Value(entry)));
        }
    }
    PrivateGroupEngineInputs inputs;
    inputs.localProfile = [aliceProfile] { return aliceProfile; };
    inputs.store = store;
    inputs.now = [] { return ProtocolTime(std::chrono::milliseconds(1'000'000)); };
    PrivateGroupEngine engine(std::move(inputs));
    runOnLoop(engine.start());
    if (engine.groups().size() != 32) {
        state.SkipWithError("groups did not restore");
        return;
    }
    std::int64_t revision = 0;
    const auto edit = [&] {
        ++revision;
        std::function<QCoro::Task<void>()> mutation = [&engine, revision]() -> QCoro::Task<void> {
            PrivateGroup* group = engine.state().editGroup("group17");
            engine.state().editMessage(*group, group->messages[250]).set("text", "edited " + std::to_string(revision));
            co_return;
        };
        runOnLoop(engine.change(std::move(mutation)));
    };
    const ValueMap entry = *engine.groups()[17]->messages[250];
    const auto encode = [&] { benchmark::DoNotOptimize(toJsonText(Value(entry))); };
    bench::runAgainstBound(state, edit, encode);
    state.counters["records_written"] = static_cast<double>(store->written) / static_cast<double>(revision);
}
BENCHMARK(BM_EditOneEntryOf32x500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_engine_bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
