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
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>

#include "bench/bound_ratio.h"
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
#include "ulvoxen_app/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_exchange.h"
#include "ulvoxen_app/transport_service/gatherings/gathering_wire.h"
#include "ulvoxen_app/transport_service/gatherings/transport_gatherings.h"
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

// One direct link each way; a frame written on one side reaches the other's
// router from the event loop.
void link(TaskOwner& links, transport::TransportService& a, transport::TransportService& b, const std::string& id) {
    const auto writer = [&links, id](transport::TransportService* to) {
        return [&links, to, id](Bytes bytes) -> QCoro::Task<void> {
            links.start([to, bytes, id]() -> QCoro::Task<void> {
                auto yielding = yieldToEventLoop();
                co_await yielding;
                try {
                    auto receiving = to->mesh().receive(id, bytes);
                    co_await receiving;
                } catch (const std::exception&) {
                }
            });
            co_return;
        };
    };
    const auto guarded = [writer](transport::TransportService* to) {
        return [plain = writer(to)](Bytes bytes, TransmissionPriority, MeshCurrency current) -> QCoro::Task<void> {
            if (current && !current()) throw StateError("Write retired");
            auto writing = plain(std::move(bytes));
            co_await writing;
        };
    };
    MeshLinkOptions toB;
    toB.peer = b.publicProfile().id;
    MeshLinkOptions toA;
    toA.peer = a.publicProfile().id;
    finish(SharedResult<void>::fromTask(a.mesh().addLink(id, MeshLinkWriters{writer(&b), {}, guarded(&b)}, toB)), "link");
    finish(SharedResult<void>::fromTask(b.mesh().addLink(id, MeshLinkWriters{writer(&a), {}, guarded(&a)}, toA)), "link");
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
        link(links, *owner.service, *joiner.service, "ble:bench");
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
    // Untimed before each side: both clocks move on a second, so the
    // allowances over time along the path see a pace of use (on a standing
    // clock a send past some 140 in a row never has its receipt).
    bench::runAgainstBoundWithSetup(
        state, [&pair](bool) { pair.pause(); }, [&pair] { pair.ours(); }, [&pair] { pair.bound(); });
}
BENCHMARK(BM_GatheringEdgeParcel)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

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
