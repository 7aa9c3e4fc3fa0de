// Finding the route of an incoming rendezvous among 32 groups that each
// have a gathering route, against its bound: the 32 raw HMAC-SHA-256
// computations of the same selectors, keys and inputs prepared beforehand.
// What the engine adds is its walk over the committed groups, the checks
// that each route is usable and the binding of each stored key to the
// group's manifest.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "bench/group_engine_bench_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/groups/gathering_epoch.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::gathering_rendezvous_bench {
namespace {

constexpr int kGroups = 32;

struct Owner {
    Owner() : identity(bench::benchMemberIdentity(0)), profile(bench::benchMemberProfile(0)) {
        PrivateGroupEngineInputs inputs;
        inputs.identity = identity;
        inputs.localProfile = [this] { return profile; };
        inputs.store = store;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.now = [] { return ProtocolTime(std::chrono::milliseconds(1'700'000'000'000)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        bench::runGroupTask(engine->start());
        for (int i = 0; i < kGroups; ++i) {
            bench::runGroupTask([this]() -> QCoro::Task<void> {
                auto creating = engine->create("Gathering", {}, true);
                co_await creating;
            }());
        }
    }
    ~Owner() { bench::runGroupTask(engine->close()); }

    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
    std::shared_ptr<bench::GroupBenchStore> store = std::make_shared<bench::GroupBenchStore>();
    std::unique_ptr<PrivateGroupEngine> engine;
};

void BM_GatheringRendezvousOverThirtyTwoGroups(benchmark::State& state) {
    Owner owner;
    const std::string initiator(64, 'a');
    const std::string local(64, 'b');
    const std::string session = "session-transcript";
    const auto routes = owner.engine->routes().groupRoutes();
    if (routes.size() != kGroups) {
        state.SkipWithError("routes missing");
        return;
    }
    // The last group's selector, so that the walk goes over all of them.
    const std::string selector = routes.back().selector(initiator, local, session);
    struct Input {
        Bytes key;
        Bytes data;
    };
    std::vector<Input> inputs;
    for (const auto& route : routes) {
        const GroupRecord group = *owner.engine->committedGroups().find(route.group());
        const auto secret = *tryBase64DecodeSecret(*group->gatheringRouteKey);
        const Bytes key(secret.view().begin(), secret.view().end());
        const ValueList items{Value(route.context("rendezvous")), Value(route.group()), Value(route.epoch()),
                              Value(initiator),                   Value(local),         Value(session)};
        inputs.push_back({key, CanonicalCbor::encode(Value(items))});
    }
    const auto ours = [&] {
        auto found = owner.engine->routes().gatheringRendezvous(initiator, local, session, selector);
        benchmark::DoNotOptimize(found);
    };
    const auto bound = [&] {
        for (const auto& input : inputs) benchmark::DoNotOptimize(crypto::hmacSha256(input.key, input.data));
    };
    bench::runAgainstBound(state, ours, bound);
}
BENCHMARK(BM_GatheringRendezvousOverThirtyTwoGroups)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::gathering_rendezvous_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
