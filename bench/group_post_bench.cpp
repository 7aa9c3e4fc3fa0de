// A group post to 15 members against its bound, 15 times sealing the same
// content and signing a parcel body; and receiving one post against
// verifying its signature and opening its content. What the engine adds is
// its checks, the queue and the one change that keeps the post.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "bench/bound_ratio.h"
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

class MemoryStore final : public GroupStore {
public:
    GroupRecordList records;
    QCoro::Task<GroupRecordList> load() override {
        GroupRecordList copy = records;
        co_return copy;
    }
    QCoro::Task<void> commit(GroupRecordList, std::vector<std::string>, std::function<bool()>) override { co_return; }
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

std::shared_ptr<const MeshIdentity> identityOf(int index) {
    return std::make_shared<const MeshIdentity>(MeshIdentity::fromPrivateSeeds(
        Bytes(32, static_cast<std::uint8_t>(index + 1)), Bytes(32, static_cast<std::uint8_t>(index + 101))));
}

PeerProfile profileOf(int index) {
    PeerProfile profile;
    profile.id = "m" + std::to_string(index);
    profile.name = "Member " + std::to_string(index);
    profile.identity = identityOf(index)->publicKeys();
    return profile;
}

// The stored record of a group owned by member 0 with every member joined.
std::string groupRecord() {
    ValueList members;
    ValueList roster;
    std::vector<std::string> joined;
    for (int i = 0; i <= kMembers; ++i) {
        members.emplace_back(profileOf(i).toJson());
        roster.emplace_back(PrivateGroup::memberCommitment("bench", profileOf(i)));
        joined.push_back(profileOf(i).id);
    }
    ValueMap manifest{{"id", "bench"}, {"name", "Bench"}, {"owner", "m0"}, {"epoch", 1}};
    manifest.append("members", Value(members));
    manifest.append("roster", Value(roster));
    const std::string text = toJsonText(Value(manifest));
    PrivateGroup group(text, identityOf(0)->sign(text));
    group.accepted = true;
    group.joined = joined;
    return toJsonText(Value(group.toJson(false)));
}

struct Device {
    explicit Device(int index) : identity(identityOf(index)), profile(profileOf(index)) {
        store->records.emplace_back("group|bench", groupRecord());
        PrivateGroupEngineInputs inputs;
        inputs.identity = identity;
        inputs.localProfile = [this] { return profile; };
        inputs.store = store;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        runOnLoop(engine->start());
    }
    ~Device() { runOnLoop(engine->close()); }

    void clearQueue() {
        std::function<QCoro::Task<void>()> clearing = [this]() -> QCoro::Task<void> {
            engine->state().tables.queue.clear();
            engine->state().tables.receipts.clear();
            co_return;
        };
        runOnLoop(engine->change(std::move(clearing)));
    }

    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
    std::int64_t nowMs = 1'767'225'600'000;
    std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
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
    for (int i = 1; i <= kMembers; ++i) recipients.push_back(*profileOf(i).identity);
    const std::string content = toJsonText(Value(ValueMap{{"message", author.identity->id() + ":" + newToken()},
                                                          {"text", "Meet at the north gate at six, bring water."},
                                                          {"contentType", "text"}}));
    const auto setup = [&](bool) { author.clearQueue(); };
    const auto ours = [&] { runOnLoop(postOnce(*author.engine)); };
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
    const auto setup = [&](bool) {
        reader.clearQueue();
        reader.nowMs += 61'000;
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
    const auto ours = [&] { runOnLoop(reader.engine->receive(author.profile, packet)); };
    const auto bound = [&] {
        benchmark::DoNotOptimize(MeshIdentity::verify(bodyText, signature, *author.profile.identity));
        benchmark::DoNotOptimize(SealedPayload::open(*reader.identity, sealed, context));
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
}
BENCHMARK(BM_ReceiveOnePost)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_post_bench

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
