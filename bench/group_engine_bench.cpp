// One change of the private group engine that edits one message entry, in
// an engine of 32 groups of 500 entries each, against its bound: encoding
// that one entry as JSON text. The engine must encode only what a change
// replaced, so the rest of its cost is the walk over what stayed the same.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "bench/group_engine_bench_support.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::group_engine_bench {
namespace {

using bench::runGroupTask;

// Fills a store with the records of 32 two-member groups, lets an engine restore them, and then
// repeatedly changes the text of one entry in the middle of one group. Each edit goes through the
// engine's change call, which commits to the in-memory store, and a counter there shows how many
// records an edit wrote. The comparison side encodes a copy of one entry taken before the first
// edit.
void BM_EditOneEntryOf32x500(benchmark::State& state) {
    const auto alice = bench::benchMemberIdentity(0);
    const PeerProfile aliceProfile = bench::benchMemberProfile(0);
    auto store = std::make_shared<bench::GroupBenchStore>();
    for (int g = 0; g < 32; ++g) {
        const std::string id = "group" + std::to_string(g);
        store->records.emplace_back("group|" + id, bench::benchGroupRecord(id, 1));
        for (int m = 0; m < 500; ++m) {
            const std::string messageId = alice->id() + ":m" + std::to_string(m);
            // The expiry lies far beyond the engine's fixed clock of 1,000,000 ms, so no entry
            // runs out during the benchmark.
            const ValueMap entry{{"id", messageId},   {"author", "m0"}, {"text", "a post of ordinary length, " + std::to_string(m)},
                                 {"time", m},         {"expires", std::int64_t{10'000'000'000'000}},
                                 {"status", Value(ValueMap{{"m1", "delivered"}})}};
            store->records.emplace_back("message|" + id + "|" + messageId, toJsonText(Value(entry)));
        }
    }
    PrivateGroupEngineInputs inputs;
    inputs.localProfile = [aliceProfile] { return aliceProfile; };
    inputs.store = store;
    inputs.now = [] { return ProtocolTime(std::chrono::milliseconds(1'000'000)); };
    PrivateGroupEngine engine(std::move(inputs));
    runGroupTask(engine.start());
    // The edit and the copy below index group 17 and entry 250 directly, so a failed restore has
    // to end here. SkipWithError does not leave the function, hence the return.
    if (engine.groups().size() != 32) {
        state.SkipWithError("groups did not restore");
        return;
    }
    std::int64_t revision = 0;
    const auto edit = [&] {
        ++revision;
        // Takes the revision by value, so each change writes a different text, edited 1 and then
        // edited 2, and is never a repeat of the one before.
        std::function<QCoro::Task<void>()> mutation = [&engine, revision]() -> QCoro::Task<void> {
            PrivateGroup* group = engine.state().editGroup("group17");
            engine.state().editMessage(*group, group->messages[250]).set("text", "edited " + std::to_string(revision));
            co_return;
        };
        runGroupTask(engine.change(std::move(mutation)));
    };
    // A copy rather than a reference, so the edits leave the encoded entry alone and the bound
    // does the same work each time.
    const ValueMap entry = *engine.groups()[17]->messages[250];
    const auto encode = [&] { benchmark::DoNotOptimize(toJsonText(Value(entry))); };
    bench::runAgainstBound(state, edit, encode);
    // Divides by the edits made, not by the iterations: 500 records over 500 edits give 1, one
    // record per change.
    state.counters["records_written"] = static_cast<double>(store->written) / static_cast<double>(revision);
}
BENCHMARK(BM_EditOneEntryOf32x500)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_engine_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
