// A group parcel over a gathering edge between two real transport services,
// against its bound in the same run (bench/bound_ratio.h). The services are
// joined by one direct "ble:" link of in-memory writers each way (each frame
// arrives on a later turn of the event loop), and by a real admission: the
// owner opens a gathering, the stranger joins it from its code, and each
// remembers the other as an edge.
//
// - ours: the owner's sendGatheringParcel of a signed group post parcel (the
//   longest text a post carries: 670 bytes) to the member (the edge lookup, its currency, the send's
//   registration, the mesh send with its receipt), until the receipt is in;
// - the bound: MeshRouter::send of the very frame ours puts on the mesh, to
//   the same alias with the same options, until the receipt is in.
//
// The member took the parcel once before the run; every later copy is one it
// has seen, so each side's time is the route's, not the group history's.
// Everything runs on the one event loop of this thread, on virtual time that
// that moves only between the timed steps.
//
// The second half: the same parcel over a fixed group's LAN route between
// two devices of the transport test bed (out of radio range, on the bed's
// loopback LAN, each the other's member), against a plain committed channel
// on that very LAN session carrying the same bytes:
//
// - ours: the sender's sendGatheringParcel over the LAN edge (the edge
//   lookup, its currency, the send's registration, the route's committed
//   channel, the member's route and group engine taking the copy it has
//   seen), until the channel's receipt is in;
// - the bound: a bare CommittedChannel at each end over the same session's
//   gathering packets (marked so the routes pass them by), whose receiver
//   takes the bytes and answers, until the receipt is in.
//
// Real sockets carry both; virtual time moves only when the loop has been
// idle (the pump of direct_session_bench) and between the timed steps. It
// runs in both journals of the devices' histories (journal_arms.h): 0 the
// rollback journal, 1 the write-ahead log the history writes through now.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <cstdint>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include "bench/bound_ratio.h"
#include "bench/journal_arms.h"
#include "bench/sync_counter.h"
#include "shell/process_heap.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/gathering_qr.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_engine_state.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/lan/lan_fixed_group_peer.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/testing/gathering_bed_links.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_route.h"
#include "ulvoxen_app/transport_service/gatherings/fixed_group_lan_transport.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace {

using namespace ulvox;
using namespace std::chrono_literals;

void settle() { VirtualTimerFactory::settle(); }

template <typename T>
T finish(SharedResult<T> result, const char* what = "") {
    for (int round = 0; round < 1'000'000 && !result.isFinished(); ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        settle();
    }
    if (!result.isFinished()) throw StateError(std::string("Benchmark step did not finish: ") + what);
    if constexpr (std::is_void_v<T>) {
        result.value();
    } else {
        return result.value();
    }
}

class GatheringPair {
public:
    GatheringPair() {
        owner.start();
        joiner.start();
        owner.login->username = QStringLiteral("Ann");
        joiner.login->username = QStringLiteral("Bee");
        owner.service->setUiForeground(true);
        joiner.service->setUiForeground(true);
        // One direct link each way, set up on the bench's pump.
        test::linkGatheringServices(links, *owner.service, *joiner.service, "ble:bench", {},
                                    test::GatheringLinkRefusals::dropped, [](QCoro::Task<void> step) {
                                        finish(SharedResult<void>::fromTask(std::move(step)), "link");
                                    });
        owner.runAdvancing(owner.service->mesh().announce());
        joiner.runAdvancing(joiner.service->mesh().announce());
        settle();

        transport::TransportGatherings& host = owner.service->gatherings();
        groupId = owner.runAdvancing(host.offers().createGathering("Camp", {}, {}, true))->id();
        const auto offer = owner.runAdvancing(host.offers().openGathering(groupId, false, {}));
        transport::GatheringParticipation joining = joiner.service->gatherings().joinGathering(*offer->qr(), {});
        for (int i = 0; i < 2000 && !joining.joined().isFinished(); ++i) step();
        (void)joining.joined().value();
        for (int i = 0; i < 2000 && !joining.close().isFinished(); ++i) step();
        if (host.groupEdges().size() != 1) throw StateError("No gathering edge");
        member = host.groupEdges().front().peer;

        // A signed parcel of the group, taken once by the member.
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = std::string(150, 'a');
        for (int i = 0; i < 350; ++i) request.text += "\xc3\xa9";
        auto posting = SharedResult<std::string>::fromTask(owner.service->groupEngine().post(std::move(request)));
        for (int i = 0; i < 100 && !posting.isFinished(); ++i) settle();
        for (const auto& [key, entry] : owner.service->groupEngine().state().tables.queue) {
            parcel = groupPacketBytes(entry->get("packet").asMap());
        }
        for (int i = 0; i < 2000 && !posting.isFinished(); ++i) step();
        (void)posting.value();
        if (parcel.empty()) throw StateError("No group parcel");
        for (int i = 0; i < 2000 && owner.service->groupEngine().state().tables.queue.size() > 0; ++i) step();
    }

    ~GatheringPair() {
        links.cancel();
        joiner.stop();
        owner.stop();
    }

    // A turn of the loop and a little time on both clocks.
    void step() {
        settle();
        owner.advance(10ms);
        joiner.advance(10ms);
        settle();
    }

    void pause() {
        settle();
        owner.advance(1s);
        joiner.advance(1s);
        settle();
    }

    void ours() {
        const std::int64_t expires =
            std::chrono::duration_cast<std::chrono::milliseconds>((owner.service->now() + 60s).time_since_epoch())
                .count();
        finish(SharedResult<void>::fromTask(owner.service->gatherings().sendGatheringParcel(
            groupId, member, parcel, expires, TransmissionPriority::message, false, {}, false)), "ours");
    }

    void bound() {
        const transport::GatheringEdge* edge = owner.service->gatherings().edges().find(groupId, member.id);
        if (edge == nullptr) throw StateError("No gathering edge");
        MeshSendOptions options;
        options.waitForReceipt = true;
        options.priority = TransmissionPriority::message;
        options.expiresAt = owner.service->now() + 60s;
        options.current = [] { return true; };
        options.recipientProfile = edge->alias;
        Bytes frame = transport::gatheringData(transport::kGatheringGroupParcel, groupId, parcel);
        finish(SharedResult<void>::fromTask(owner.service->mesh().send(
            edge->alias.id, std::move(frame), owner.service->discoveryIdentity().keyring().current(),
            std::move(options))), "bound");
    }

    test::SecondTransportDevice owner;
    test::SecondTransportDevice joiner;
    TaskOwner links;
    std::string groupId;
    PeerProfile member;
    Bytes parcel;
};


void BM_GatheringEdgeParcel(benchmark::State& state) {
    GatheringPair pair;
    state.counters["parcel_bytes"] = static_cast<double>(pair.parcel.size());
    // Untimed before each side: both clocks move on a second. The member's
    // group engine takes at most 120 packets from one sender in any 60
    // seconds, copies it has seen included, and drops the rest unanswered:
    // on a standing clock the 119th send in a row would wait for its receipt
    // until it expires.
    bench::runAgainstBoundWithSetup(
        state, [&pair](bool) { pair.pause(); }, [&pair] { pair.ours(); }, [&pair] { pair.bound(); });
}
BENCHMARK(BM_GatheringEdgeParcel)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// --- the fixed-group LAN route -----------------------------------------------------

QCoro::Task<std::string> postText(PrivateGroupEngine& engine, std::string groupId, std::string text) {
    GroupPostRequest request;
    request.groupId = std::move(groupId);
    request.text = std::move(text);
    auto posting = engine.post(std::move(request));
    std::string id = co_await posting;
    co_return id;
}

// The bound's packets lead with this byte: no committed frame does, so the
// routes on the session drop them unread.
constexpr std::uint8_t kPlainMark = 0;

class LanRoutePair {
public:
    LanRoutePair() {
        bed.addDevices({"A", "B"});
        bed.setInRange("A", "B", false);
        for (const char* name : {"A", "B"}) {
            bed.start(bed.device(name));
            on(name).setUiForeground(true);
        }
        formGroup();
        if (!bed.pumpUntil([&] { return routedBothWays(); }, 120s)) throw StateError("No LAN route came up");
        if (!bed.pumpUntil(
                [&] {
                    return on("A").gatherings().lanRoutes().routeCount() == 1 &&
                           on("B").gatherings().lanRoutes().routeCount() == 1;
                },
                30s)) {
            throw StateError("Both LAN routes stayed");
        }
        routeA = lanEdge("A")->fixedOwner->lan;
        routeB = lanEdge("B")->fixedOwner->lan;
        member = lanEdge("A")->actor;

        // A's post, as A signed it, once taken by B over the route.
        auto posting = SharedResult<std::string>::fromTask(postText(on("A").groupEngine(), groupId, longestText()));
        if (!bed.runUntil([&] {
                for (const auto& [key, entry] : on("A").groupEngine().state().tables.queue) {
                    parcel = groupPacketBytes(entry->get("packet").asMap());
                }
                return !parcel.empty();
            })) {
            throw StateError("No group parcel");
        }
        if (!bed.pumpUntil([&] { return posting.isFinished() && routeB->parcelsStored() > 0; }, 60s)) {
            throw StateError("The post did not take the route");
        }
        (void)posting.value();

        plainA = plainChannel(routeA->peer()->session());
        plainB = plainChannel(routeB->peer()->session());
        subscribe(routeA->peer()->session(), *plainA);
        subscribe(routeB->peer()->session(), *plainB);
    }

    // Both devices' histories in a journal arm (journal_arms.h), each as a
    // job of its worker.
    bool useJournal(std::int64_t arm) {
        for (const char* name : {"A", "B"}) {
            auto switching = SharedResult<void>::fromTask(bed.device(name).database().run(bench::JournalJob{arm}));
            if (!bed.pumpUntil([&] { return switching.isFinished(); }, 20s) || switching.isFailed()) return false;
        }
        return true;
    }

    ~LanRoutePair() {
        plainA->close();
        plainB->close();
        plainTasks.cancel();
        context.reset();
        routeA.reset();
        routeB.reset();
        bed.shutdownAll();
    }

    transport::TransportService& on(const std::string& name) { return bed.device(name).transport(); }
    std::string id(const std::string& name) { return bed.device(name).identity().id(); }

    // Waits for the condition: the loop sleeps until real work wakes it; a
    // bed timer due now fires at once; virtual time moves on 1 ms (counted
    // in `stalls`) only after 5 ms of real time with the loop idle.
    void pump(const std::function<bool()>& condition) {
        QTimer guard;
        guard.setSingleShot(true);
        bool stalled = false;
        QObject::connect(&guard, &QTimer::timeout, [&stalled] { stalled = true; });
        guard.start(5);
        for (long round = 0; !condition(); ++round) {
            if (round > 50'000'000) throw StateError("Benchmark step did not finish");
            if (const auto due = bed.timers().nextDue(); due && *due <= 0ms) {
                bed.timers().advance(0ms);
                continue;
            }
            if (stalled) {
                stalled = false;
                ++stalls;
                bed.advance(1ms, 1ms);
                guard.start(5);
                continue;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Untimed: a second of virtual time, so the member's receive window and
    // the other allowances over time see a pace of use.
    void pause() { bed.advance(1s, 250ms); }

    void ours() {
        const std::int64_t expires =
            std::chrono::duration_cast<std::chrono::milliseconds>((on("A").now() + 60s).time_since_epoch()).count();
        auto sending = SharedResult<void>::fromTask(on("A").gatherings().sendGatheringParcel(
            groupId, member, parcel, expires, TransmissionPriority::message, false, {}, false));
        pump([&] { return sending.isFinished(); });
        sending.value();
    }

    void bound() {
        auto sending = SharedResult<void>::fromTask(plainA->send(parcel, true));
        pump([&] { return sending.isFinished(); });
        sending.value();
    }

    std::size_t stalls = 0;
    Bytes parcel;

private:
    static std::string longestText() {
        std::string text(150, 'a');
        for (int i = 0; i < 350; ++i) text += "\xc3\xa9";
        return text;
    }

    GroupRecord groupOn(const std::string& name) {
        for (const auto& group : on(name).groupEngine().groups()) {
            if (group->id() == groupId) return group;
        }
        return nullptr;
    }

    void formGroup() {
        const auto reachable = [this](const std::string& from, const std::string& to) {
            return on(from).isSecureReady(id(to)) || on(from).canQueueSealed(id(to));
        };
        if (!bed.advanceUntil([&] { return reachable("A", "B") && reachable("B", "A"); }, 120s)) {
            throw StateError("The devices did not reach each other");
        }
        std::vector<PeerProfile> members;
        for (const PeerProfile& contact : on("A").groupEngine().inputs().groupContacts()) {
            if (contact.id == id("B")) members.push_back(contact);
        }
        if (members.size() != 1) throw StateError("No group contact");
        groupId = bed.run(on("A").groupEngine().create("Friends", members))->id();
        if (!bed.advanceUntil([&] { return groupOn("B") != nullptr; }, 120s)) throw StateError("No invitation");
        bed.run(on("B").groupEngine().decide(groupId, true));
        if (!bed.advanceUntil(
                [&] {
                    const GroupRecord a = groupOn("A");
                    const GroupRecord b = groupOn("B");
                    return a && b && a->joined.size() == 2 && b->joined.size() == 2;
                },
                120s)) {
            throw StateError("The group did not form");
        }
    }

    const transport::GatheringEdge* lanEdge(const std::string& name) {
        transport::GatheringEdges& edges = on(name).gatherings().edges();
        const transport::GatheringEdge* edge = edges.find(groupId, id(name == "A" ? "B" : "A"));
        return edge != nullptr && edge->hasLanRoute() && edges.current(*edge) ? edge : nullptr;
    }

    bool routedBothWays() {
        const transport::GatheringEdge* a = lanEdge("A");
        const transport::GatheringEdge* b = lanEdge("B");
        return a != nullptr && b != nullptr && a->fixedOwner->lan->transcript() == b->fixedOwner->lan->transcript();
    }

    std::unique_ptr<CommittedChannel> plainChannel(SecureSession& session) {
        return std::make_unique<CommittedChannel>(
            bed.timers(), [](Bytes) -> QCoro::Task<void> { co_return; },
            [&session](Bytes bytes) {
                bytes.insert(bytes.begin(), kPlainMark);
                return session.sendGathering(std::move(bytes), [] { return true; });
            });
    }

    void subscribe(SecureSession& session, CommittedChannel& channel) {
        session.connectGatheringPackets(context.get(), [this, &channel](const ReceivedSessionPacket& packet) {
            if (packet.bytes.empty() || packet.bytes.front() != kPlainMark) return;
            Bytes bytes(packet.bytes.begin() + 1, packet.bytes.end());
            plainTasks.start([&channel, bytes = std::move(bytes)]() -> QCoro::Task<void> {
                return channel.receive(bytes);
            });
        });
    }

    TransportTestbed bed;
    std::string groupId;
    PeerProfile member;
    std::shared_ptr<transport::FixedGroupLanRoute> routeA;
    std::shared_ptr<transport::FixedGroupLanRoute> routeB;
    std::unique_ptr<CommittedChannel> plainA;
    std::unique_ptr<CommittedChannel> plainB;
    std::unique_ptr<QObject> context = std::make_unique<QObject>();
    TaskOwner plainTasks;
};

void BM_FixedGroupLanParcel(benchmark::State& state) {
    LanRoutePair pair;
    if (!pair.useJournal(state.range(0))) {
        state.SkipWithError("a device's history did not take the journal");
        return;
    }
    state.SetLabel(bench::journalArmName(state.range(0)));
    state.counters["parcel_bytes"] = static_cast<double>(pair.parcel.size());
    // The syncs of each side, and of the untimed second between the steps
    // (what the devices' own timers write), per parcel.
    std::uint64_t oursSyncs = 0;
    std::uint64_t boundSyncs = 0;
    std::uint64_t pauseSyncs = 0;
    const auto counted = [](std::uint64_t& total, auto&& step) {
        const auto before = bench::syncCalls();
        step();
        total += bench::syncCalls() - before;
    };
    bench::runAgainstBoundWithSetup(
        state, [&](bool) { counted(pauseSyncs, [&pair] { pair.pause(); }); },
        [&] { counted(oursSyncs, [&pair] { pair.ours(); }); },
        [&] { counted(boundSyncs, [&pair] { pair.bound(); }); });
    state.counters["stalls"] = static_cast<double>(pair.stalls);
    const double parcels = static_cast<double>(state.iterations());
    state.counters["ours_syncs_per_parcel"] = static_cast<double>(oursSyncs) / parcels;
    state.counters["bound_syncs_per_parcel"] = static_cast<double>(boundSyncs) / parcels;
    state.counters["pause_syncs_per_parcel"] = static_cast<double>(pauseSyncs) / parcels;
}
BENCHMARK(BM_FixedGroupLanParcel)->Unit(benchmark::kMicrosecond)->Arg(0)->Arg(1)->Iterations(400);

}  // namespace

int main(int argc, char** argv) {
    ulvox::configureProcessHeap();
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
