// A group post through the real store and transport, on whole devices of the
// test bed: A and its members, out of radio range, every member A's contact
// (and a stranger to the other members) joined to A by a direct LAN session
// over loopback WebSocket, each device with its encrypted history and its
// group engine on it. Against its bound in the
// same run (bench/bound_ratio.h's alternation), for groups of 3 and 16:
//
// - ours: A posts a text to the group, until A holds every member's
//   delivery of it (each member stored the post and sent its receipt back,
//   which A stored in turn);
// - bound: the post kept by its author in one durable write, then per
//   member, every member at once as the engine fans out: the content
//   sealed to the member and a
//   parcel body signed, one committed-channel record on the same session,
//   the member verifying the signature, opening the content and making one
//   durable write, the receipt back, and A's durable write of it.
//
// Counters per post: syncs (fsync and fdatasync calls of every device and
// thread, bench/sync_counter.h) on each side, and the group engines' changes
// (each a commit when it changed something) on A and on one member.
//
// The bed's timers run on virtual time, moved on only when the loop has gone
// quiet, so neither side waits for a timer a healthy path never needs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bench_main.h"
#include "bench/sync_counter.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::group_post_bed_bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kText = "Meet at the north gate at six, bring water.";
// Posts of one author this far apart stay under the group's rate.
constexpr auto kPostSpacing = 2'100ms;

QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = kText;
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

// One synced single-row write: the durable write of the bound.
QCoro::Task<void> durableWrite(DatabaseService& database, std::string key, std::string data) {
    auto writing = database.run([key = std::move(key), data = std::move(data)](SqlDatabase& db) {
        SqlTransaction transaction(db);
        db.prepare(
              "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('bench', ?1, ?2, 0) "
              "ON CONFLICT (namespace, id) DO UPDATE SET data = excluded.data")
            .bindAll(key, data)
            .run();
        transaction.commit();
    });
    co_await writing;
}

struct Group {
    explicit Group(int size) {
        giveConnectionRegistries(bed);
        for (int i = 0; i < size; ++i) names.push_back(i == 0 ? std::string("A") : "M" + std::to_string(i));
        // Every member is A's contact and a stranger to the others, so each
        // reaches the group through A alone.
        for (std::size_t i = 1; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) bed.strangers.insert({names[i], names[j]});
        }
        bed.addDevices(names);
        for (std::size_t i = 0; i < names.size(); ++i) {
            for (std::size_t j = i + 1; j < names.size(); ++j) bed.setInRange(names[i], names[j], false);
        }
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        ready = bed.pumpUntil(
            [this] {
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (!endpoint("A", names[i]).starts_with("lan:") || !endpoint(names[i], "A").starts_with("lan:")) {
                        return false;
                    }
                }
                return true;
            },
            300s);
        if (!ready) return;
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : engine("A").inputs().groupContacts()) {
            for (std::size_t i = 1; i < names.size(); ++i) {
                if (contact.id == id(names[i])) members.push_back(contact);
            }
        }
        if (members.size() + 1 != names.size()) {
            ready = false;
            return;
        }
        for (const PeerProfile& member : members) {
            if (member.identity) memberKeys.push_back(*member.identity);
        }
        groupId = bed.run(engine("A").create("Friends", members))->id();
        ready = bed.pumpUntil(
            [this] {
                for (std::size_t i = 1; i < names.size(); ++i) {
                    if (groupOn(names[i]) == nullptr) return false;
                }
                return true;
            },
            300s);
        if (!ready) return;
        for (std::size_t i = 1; i < names.size(); ++i) bed.run(engine(names[i]).decide(groupId, true), 60s);
        ready = bed.pumpUntil(
            [this] {
                for (const std::string& name : names) {
                    const GroupRecord group = groupOn(name);
                    if (!group || group->joined.size() != this->names.size()) return false;
                }
                return true;
            },
            300s);
        if (!ready) return;
        // The members' receivers of committed-channel records do the bound's
        // work: verify, open, one durable write; the receipt follows.
        const ValueMap authorKeys = bed.device("A").identity().publicKeys();
        for (std::size_t i = 1; i < names.size(); ++i) {
            TestbedDevice* member = &bed.device(names[i]);
            member->transport().applicationDispatch().features.receiveMessage =
                [this, member, authorKeys](std::string, ValueMap map, std::function<void()>) -> QCoro::Task<void> {
                const std::string* body = map.get("body").text();
                const std::string* signature = map.get("signature").text();
                const ValueMap* sealed = map.get("sealed").map();
                if (body == nullptr || signature == nullptr || sealed == nullptr ||
                    !MeshIdentity::verify(*body, *signature, authorKeys)) {
                    ++boundFailures;
                    co_return;
                }
                const std::string content = SealedPayload::open(member->identity(), *sealed, "bench:parcel");
                auto writing = durableWrite(member->database(), "post:" + *body, content);
                co_await writing;
            };
        }
    }
    ~Group() { bed.shutdownAll(); }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string endpoint(const std::string& on, const std::string& peer) {
        return connectionRegistry(bed.device(on))->getEndpointId(id(peer)).value_or("");
    }
    PrivateGroupEngine& engine(const std::string& name) { return bed.device(name).transport().groupEngine(); }
    GroupRecord groupOn(const std::string& name) {
        for (const auto& group : engine(name).groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }
    // How many members A holds as having the post delivered or read.
    std::size_t deliveredTo(const std::string& postId) {
        const GroupRecord group = groupOn("A");
        if (!group) return 0;
        for (const auto& entry : group->messages) {
            if (entry->get("id").asText() != postId) continue;
            std::size_t count = 0;
            if (const ValueMap* status = entry->get("status").map()) {
                for (const auto& [member, state] : *status) {
                    if (state == Value("delivered") || state == Value("read")) ++count;
                }
            }
            return count;
        }
        return 0;
    }
    std::uint64_t changes(const std::string& name) { return engine(name).state().changesQueued(); }

    bool post() {
        bed.advance(kPostSpacing, kPostSpacing);
        auto posting = SharedResult<std::string>::fromTask(postText(engine("A"), groupId));
        if (!bed.pumpUntil([&posting] { return posting.isFinished(); }, 60s) || posting.isFailed()) return false;
        const std::string postId = posting.value();
        const std::size_t members = names.size() - 1;
        return bed.pumpUntil([&] { return deliveredTo(postId) == members; }, 120s);
    }

    bool bound(int serial) {
        const std::string content = toJsonText(
            Value(ValueMap{{"message", id("A") + ":" + newToken()}, {"text", kText}, {"contentType", "text"}}));
        // The post itself, kept by its author.
        auto keeping = SharedResult<void>::fromTask(
            durableWrite(bed.device("A").database(), "own:" + std::to_string(serial), content));
        if (!bed.pumpUntil([&keeping] { return keeping.isFinished(); }, 60s) || keeping.isFailed()) return false;
        std::vector<SharedResult<void>> sending;
        for (std::size_t i = 1; i < names.size(); ++i) {
            const ValueMap sealed = SealedPayload::seal(memberKeys[i - 1], content, "bench:parcel");
            const std::string body =
                toJsonText(Value(ValueMap{{"id", "bench:" + std::to_string(serial) + ":" + names[i]},
                                          {"kind", "post"},
                                          {"target", id(names[i])}}));
            const std::string signature = bed.device("A").identity().sign(body);
            const std::string record = toJsonText(
                Value(ValueMap{{"type", "text"}, {"body", body}, {"signature", signature}, {"sealed", Value(sealed)}}));
            sending.push_back(SharedResult<void>::fromTask(receipted(id(names[i]), record, body)));
        }
        const bool done = bed.pumpUntil(
            [&] {
                for (const auto& result : sending) {
                    if (!result.isFinished()) return false;
                }
                return true;
            },
            120s);
        if (!done) return false;
        for (const auto& result : sending) {
            if (result.isFailed()) return false;
        }
        return boundFailures == 0;
    }

    // One record until its receipt is back, then A's durable write of it.
    QCoro::Task<void> receipted(std::string peer, std::string record, std::string body) {
        transport::EnvelopeSendOptions options;
        options.waitForReceipt = true;
        auto sending = bed.device("A").transport().sendEnvelope(peer, std::move(record), options);
        co_await sending;
        auto writing = durableWrite(bed.device("A").database(), "receipt:" + body, "delivered");
        co_await writing;
    }

    TransportTestbed bed;
    std::vector<std::string> names;
    std::vector<ValueMap> memberKeys;
    std::string groupId;
    int boundFailures = 0;
    bool ready = false;
};

void BM_GroupPostOnTheBed(benchmark::State& state) {
    Group group(static_cast<int>(state.range(0)));
    if (!group.ready) {
        state.SkipWithError("the devices never formed their group over LAN");
        return;
    }
    // The first post and record of each side outside the measurement: the
    // sessions' first use and the engines' first flush.
    if (!group.post() || !group.bound(0)) {
        state.SkipWithError("the first post failed");
        return;
    }
    Clock::duration ours{};
    Clock::duration bound{};
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    const std::string member = group.names[1];
    const std::uint64_t authorChanges = group.changes("A");
    const std::uint64_t memberChanges = group.changes(member);
    int serial = 0;
    bool oursFirst = true;
    const auto timed = [](auto side, Clock::duration& total, std::uint64_t& syncs) {
        const std::uint64_t before = bench::syncCalls();
        const auto start = Clock::now();
        const bool ok = side();
        total += Clock::now() - start;
        syncs += bench::syncCalls() - before;
        return ok;
    };
    for (auto _ : state) {
        const auto posting = [&] { return group.post(); };
        const auto recording = [&] { return group.bound(++serial); };
        const bool ok = oursFirst ? timed(posting, ours, oursSyncs) && timed(recording, bound, boundSyncs)
                                  : timed(recording, bound, boundSyncs) && timed(posting, ours, oursSyncs);
        oursFirst = !oursFirst;
        if (!ok) {
            state.SkipWithError("a post or a record failed");
            return;
        }
    }
    const double posts = static_cast<double>(state.iterations());
    const auto millis = [posts](Clock::duration total) {
        return std::chrono::duration<double, std::milli>(total).count() / posts;
    };
    state.counters["ours_ms"] = millis(ours);
    state.counters["bound_ms"] = millis(bound);
    state.counters["ratio"] =
        ours.count() == 0 ? 0.0 : static_cast<double>(bound.count()) / static_cast<double>(ours.count());
    state.counters["syncs_per_post"] = static_cast<double>(oursSyncs) / posts;
    state.counters["bound_syncs_per_post"] = static_cast<double>(boundSyncs) / posts;
    state.counters["author_changes_per_post"] = static_cast<double>(group.changes("A") - authorChanges) / posts;
    state.counters["member_changes_per_post"] = static_cast<double>(group.changes(member) - memberChanges) / posts;
}
BENCHMARK(BM_GroupPostOnTheBed)->Arg(3)->Arg(16)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_post_bed_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
