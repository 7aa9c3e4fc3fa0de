// A group post to 15 members against its bound, 15 times sealing the same
// content and signing a parcel body; and receiving one post against
// verifying its signature and opening its content. What the engine adds is
// its checks, the queue and the one change that keeps the post. The reader
// receives in its steady state: a full group and full tables of seen
// parcels and receipts, as on a device after a busy day.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "bench/group_engine_bench_support.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::group_post_bench {
namespace {

constexpr int kMembers = 15;
// Posts of one author this far apart stay under the rate of 30 a minute.
constexpr std::int64_t kPostSpacingMs = 2'100;
// Enough posts for the reader's group to hold its 500 entries and its
// tables of seen parcels (4,096) and receipts (2,048) to be full: from then
// on each received post is like the one before.
constexpr int kSteadyPosts = 4'200;

using bench::benchMemberIdentity;
using bench::benchMemberProfile;
using bench::runGroupTask;

struct Device {
    explicit Device(int index) : identity(benchMemberIdentity(index)), profile(benchMemberProfile(index)) {
        store->records.emplace_back("group|bench", bench::benchGroupRecord("bench", kMembers));
        PrivateGroupEngineInputs inputs;
        inputs.identity = identity;
        inputs.localProfile = [this] { return profile; };
        inputs.store = store;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        runGroupTask(engine->start());
    }
    ~Device() { runGroupTask(engine->close()); }

    // The parcels a flush would have sent by now.
    void clearQueue() {
        std::function<QCoro::Task<void>()> clearing = [this]() -> QCoro::Task<void> {
            engine->state().tables.queue.clear();
            co_return;
        };
        runGroupTask(engine->change(std::move(clearing)));
    }

    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
    std::int64_t nowMs = 1'767'225'600'000;
    std::shared_ptr<bench::GroupBenchStore> store = std::make_shared<bench::GroupBenchStore>();
    std::unique_ptr<PrivateGroupEngine> engine;
};

QCoro::Task<void> postOnce(PrivateGroupEngine& engine) {
    GroupPostRequest request;
    request.groupId = "bench";
    request.text = "Meet at the north gate at six, bring water.";
    auto posting = engine.post(std::move(request));
    co_await posting;
}

void BM_PostToFifteenMembers(benchmark::State& state) {
    Device author(0);
    std::vector<ValueMap> recipients;
    for (int i = 1; i <= kMembers; ++i) recipients.push_back(*benchMemberProfile(i).identity);
    const std::string content = toJsonText(Value(ValueMap{{"message", author.identity->id() + ":" + newToken()},
                                                          {"text", "Meet at the north gate at six, bring water."},
                                                          {"contentType", "text"}}));
    const auto setup = [&](bool) {
        author.clearQueue();
        author.nowMs += kPostSpacingMs;
    };
    const auto ours = [&] { runGroupTask(postOnce(*author.engine)); };
    const auto bound = [&] {
        for (const auto& keys : recipients) {
            const ValueMap sealed = SealedPayload::seal(keys, content, "bench:1:parcel");
            benchmark::DoNotOptimize(author.identity->sign(toJsonText(Value(sealed))));
        }
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
}
BENCHMARK(BM_PostToFifteenMembers)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiveOnePost(benchmark::State& state) {
    Device author(0);
    Device reader(1);
    std::int64_t sequence = 0;
    Bytes packet;
    std::string bodyText;
    std::string signature;
    ValueMap sealed;
    std::string context;
    const auto next = [&] {
        reader.clearQueue();
        reader.nowMs += kPostSpacingMs;
        const std::string message = author.identity->id() + ":" + newToken();
        const std::string parcel = "bench:" + message + ":m1";
        context = groupPostContext("bench", 1, parcel);
        const std::string content = toJsonText(Value(ValueMap{{"message", message}, {"text", "On my way"}, {"contentType", "text"}}));
        sealed = SealedPayload::seal(*reader.profile.identity, content, context);
        ValueMap body{{"id", parcel},  {"kind", "post"},     {"group", "bench"}, {"epoch", 1}, {"author", "m0"},
                      {"target", "m1"}, {"sequence", ++sequence}, {"message", message}, {"sealed", Value(sealed)},
                      {"lifetimeMs", 86'400'000}};
        bodyText = toJsonText(Value(body));
        signature = author.identity->sign(bodyText);
        packet = toBytes(toJsonText(Value(ValueMap{{"body", bodyText}, {"signature", signature}})));
    };
    const auto ours = [&] { runGroupTask(reader.engine->receive(author.profile, packet)); };
    for (int i = 0; i < kSteadyPosts; ++i) {
        next();
        ours();
    }
    const auto& tables = reader.engine->state().tables;
    if (reader.engine->groups().front()->messages.size() != 500 || tables.seen.size() != 4'096 ||
        tables.receipts.size() != 2'048) {
        state.SkipWithError("the reader's tables did not fill");
        return;
    }
    const auto setup = [&](bool) { next(); };
    const auto bound = [&] {
        benchmark::DoNotOptimize(MeshIdentity::verify(bodyText, signature, *author.profile.identity));
        benchmark::DoNotOptimize(SealedPayload::open(*reader.identity, sealed, context));
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.counters["messages"] = static_cast<double>(reader.engine->groups().front()->messages.size());
    state.counters["seen"] = static_cast<double>(tables.seen.size());
}
BENCHMARK(BM_ReceiveOnePost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_post_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
