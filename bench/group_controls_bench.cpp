// The group controls against their bounds: receiving one talkie floor
// control in a 16-member group and passing it on to every other neighbour,
// against one raw Ed25519 verification (the work a receiver cannot skip);
// and taking in a poll's close with 16 votes, against the 16 raw
// verifications of its votes. What the engine adds is its checks of the
// group and the people involved, the seal of a close and the change that
// keeps the result.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QCoroTask>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_main.h"
#include "bench/bound_ratio.h"
#include "bench/group_engine_bench_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_transient_controls.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox::group_controls_bench {
namespace {

// Builds one group member, m1, around a real engine with an in-memory store, a hand-moved clock
// and a sender that merely counts, then hands it signed packets as if neighbours had delivered
// them. For each measurement a setup step moves the clock, signs fresh input and leaves it in
// variables that the two compared sides read. The floor control is addressed to another member, so
// m1 relays it, while the poll close is sealed to m1 itself and needs its question posted first.
constexpr int kLastMember = 15;
// One neighbour may push 120 controls a minute: this far apart it never
// reaches the budget.
constexpr std::int64_t kControlSpacingMs = 600;

using bench::benchMemberIdentity;
using bench::benchMemberProfile;
using bench::runGroupTask;

// The callbacks given to the engine capture this object, so a Reader must stay where it was built
// and not be copied or moved. The member initializers have run before the constructor body, so the
// store already exists when the body fills it.
struct Reader {
    Reader() : identity(benchMemberIdentity(1)), profile(benchMemberProfile(1)) {
        // The group must be in the store before the engine starts, since starting is what restores
        // it.
        store->records.emplace_back("group|bench", bench::benchGroupRecord("bench", kLastMember));
        for (int i = 0; i <= kLastMember; ++i) {
            // The reader is not its own neighbour, which leaves 15 of the 16 members reachable.
            if (i != 1) neighbours.push_back(benchMemberProfile(i));
        }
        PrivateGroupEngineInputs inputs;
        inputs.identity = identity;
        inputs.localProfile = [this] { return profile; };
        inputs.store = store;
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.reachableGroupContacts = [this] { return neighbours; };
        // Counts a forward and finishes at once, so no network cost enters the timing.
        inputs.sendTransient = [this](std::string, Bytes, std::function<bool()>) -> QCoro::Task<void> {
            ++forwarded;
            co_return;
        };
        // Reads nowMs on each call, so setup can move the engine's time simply by adding to it.
        inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
        engine = std::make_unique<PrivateGroupEngine>(std::move(inputs));
        runGroupTask(engine->start());
    }
    // The engine is closed while the store, clock and counter it uses are still alive.
    ~Reader() { runGroupTask(engine->close()); }

    std::shared_ptr<const MeshIdentity> identity;
    PeerProfile profile;
    std::vector<PeerProfile> neighbours;
    std::int64_t nowMs = 1'767'225'600'000;
    std::size_t forwarded = 0;
    std::shared_ptr<bench::GroupBenchStore> store = std::make_shared<bench::GroupBenchStore>();
    std::unique_ptr<PrivateGroupEngine> engine;
};

// The body travels as the exact text that was signed, because encoding it again could change the
// bytes and break the signature. The hop count sits outside the signed text, so a relay can change
// it without the author's key. It is left out when none is given.
Bytes packetBytes(const std::string& bodyText, const std::string& signature, std::optional<std::int64_t> hops) {
    ValueMap outer{{"body", bodyText}, {"signature", signature}};
    if (hops) outer.append("hops", *hops);
    return toBytes(toJsonText(Value(outer)));
}

void BM_ReceiveAndForwardFloorControl(benchmark::State& state) {
    Reader reader;
    // Four distinct roles: m0 writes the control, m2 is its target, m3 delivers it and m1 reads
    // it. Since m1 is not the target, it has only the relaying to do.
    const auto author = benchMemberIdentity(0);
    const PeerProfile target = benchMemberProfile(2);
    const PeerProfile deliverer = benchMemberProfile(3);
    const Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame,
                                           BinaryCodec::encodeMap(TalkieFloorSignal(newToken(), true).toJson()));
    std::string bodyText;
    std::string signature;
    Bytes packet;
    // Ignores which side comes next, because both need the same thing: a freshly signed body.
    const auto setup = [&](bool) {
        // At 600 ms a step, 100 controls fit in a minute, below the budget of 120.
        reader.nowMs += kControlSpacingMs;
        // A new id makes each control a new one for the engine. The same id goes into the sealing
        // context and the body, and the two have to agree.
        const std::string id = newToken();
        ValueMap body;
        body.append("kind", "talkieFloor");
        body.append("group", "bench");
        body.append("epoch", 1);
        body.append("id", id);
        body.append("author", "m0");
        body.append("target", target.id);
        body.append("sealed", Value(SealedPayload::sealGroupMedia(*target.identity, frame,
                                                                  groupTransientContext(false, "bench", 1, id))));
        body.append("hopLimit", 15);
        // Taken from the reader's own clock, so the control arrives with an age of zero out of its
        // 20-second lifetime.
        body.append("createdAt", isoTimeText(ProtocolTime(std::chrono::milliseconds(reader.nowMs))));
        body.append("lifetimeMs", 20'000);
        bodyText = toJsonText(Value(body));
        // Signature and text are kept apart from the packet too, so the bound verifies exactly
        // what the engine receives.
        signature = author->sign(bodyText);
        packet = packetBytes(bodyText, signature, 0);
    };
    const auto ours = [&] { runGroupTask(reader.engine->receive(deliverer, packet)); };
    const ValueMap authorKeys = author->publicKeys();
    const auto bound = [&] { benchmark::DoNotOptimize(MeshIdentity::verify(bodyText, signature, authorKeys)); };
    const std::size_t before = reader.forwarded;
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    // The lower limit of 1 keeps the division defined when no iteration ran.
    state.counters["forwards_per_control"] =
        static_cast<double>(reader.forwarded - before) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_ReceiveAndForwardFloorControl)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ReceiveCloseOfSixteenVotes(benchmark::State& state) {
    Reader reader;
    const auto author = benchMemberIdentity(0);
    const PeerProfile owner = benchMemberProfile(0);
    const GroupPoll poll = *GroupPoll::create({"north gate", "river bank", "school"}, false);
    const std::string question = "Where do we meet?";
    std::string context;
    std::vector<GroupPollVote> votes;
    Bytes packet;
    // Each vote beside its voter's keys, found before the clock runs.
    std::vector<std::pair<const GroupPollVote*, ValueMap>> signers;
    // A vote names its member by commitment rather than by id, so the commitment of each of the 16
    // members is computed again and looked up among the votes. The pairs hold pointers into the
    // vote list, so this must run after the list is filled and sorted, and again whenever it is
    // rebuilt.
    const auto pairUp = [&] {
        signers.clear();
        for (int i = 0; i <= kLastMember; ++i) {
            const PeerProfile voter = benchMemberProfile(i);
            const std::string commitment = PrivateGroup::memberCommitment("bench", voter);
            for (const auto& vote : votes) {
                if (vote.member == commitment) signers.emplace_back(&vote, *voter.identity);
            }
        }
    };
    const auto setup = [&](bool isOurs) {
        reader.nowMs += kControlSpacingMs;
        const std::string message = author->id() + ":" + newToken();
        // The question as the reader holds it after its post arrived.
        std::function<QCoro::Task<void>()> posting = [&]() -> QCoro::Task<void> {
            PrivateGroup* group = reader.engine->state().editGroup("bench");
            ValueMap entry{{"id", message},         {"author", "m0"},      {"authorName", "Member 0"},
                           {"groupName", "Bench"},  {"text", question},    {"poll", poll.toWire()},
                           {"pollEpoch", 1},        {"contentType", "text"}, {"time", reader.nowMs},
                           {"expires", reader.nowMs + 86'400'000}, {"sequence", 1}, {"status", Value(ValueMap{})},
                           {"read", false}};
            group->messages.push_back(std::make_shared<const ValueMap>(std::move(entry)));
            // Keeps the conversation at 400 entries by dropping the oldest, so later iterations do
            // not work on an ever longer list.
            if (group->messages.size() > 400) group->messages.erase(group->messages.begin());
            co_return;
        };
        runGroupTask(reader.engine->change(std::move(posting)));
        // Ties the votes to this group, epoch, message and question. The values must match the
        // entry just posted, or the votes would belong to another poll.
        context = poll.voteContext("bench", 1, message, question);
        votes.clear();
        for (int i = 0; i <= kLastMember; ++i) {
            const PeerProfile voter = benchMemberProfile(i);
            // Each member picks one of the three options as a single bit: m0 gives 1, m1 gives 2,
            // m2 gives 4, m3 gives 1 again. Over 16 members that makes 6, 5 and 5 votes.
            votes.push_back(GroupPollVote::sign(*benchMemberIdentity(i), context,
                                                PrivateGroup::memberCommitment("bench", voter), 1,
                                                std::int64_t{1} << (i % 3)));
        }
        // Puts the votes in ascending order of commitment, which differs from member order in
        // general. It has to precede both the pairing and the wire list.
        std::sort(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.member < b.member; });
        // The bound needs the votes beside their keys and no packet, so sealing and signing the
        // close are skipped for it.
        if (!isOurs) {
            pairUp();
            return;
        }
        Value::List wire;
        for (const auto& vote : votes) wire.push_back(vote.toWire());
        const std::string id = newToken();
        ValueMap body;
        body.append("id", id);
        body.append("kind", "pollClose");
        body.append("group", "bench");
        body.append("epoch", 1);
        body.append("author", "m0");
        body.append("target", "m1");
        body.append("message", message);
        // Sealed with the reader's public keys, under a context holding the same id and target as
        // the body.
        body.append("sealed", Value(SealedPayload::seal(*reader.profile.identity, toJsonText(Value(wire)),
                                                        groupPollParcelContext("bench", 1, id, "m1"))));
        body.append("createdAt", isoTimeText(ProtocolTime(std::chrono::milliseconds(reader.nowMs))));
        body.append("lifetimeMs", 60'000);
        const std::string text = toJsonText(Value(body));
        packet = packetBytes(text, author->sign(text), std::nullopt);
    };
    const auto ours = [&] { runGroupTask(reader.engine->receive(owner, packet)); };
    const auto bound = [&] {
        // Uses the context that setup computed for these votes; the keys were copied into the
        // pairs, so no lookup is timed.
        for (const auto& [vote, keys] : signers) benchmark::DoNotOptimize(vote->verify(context, keys));
    };
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
}
BENCHMARK(BM_ReceiveCloseOfSixteenVotes)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace ulvox::group_controls_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
