// Two transport services of one test, bench or bed joined by a direct mesh
// link each way (a Bluetooth or LAN link id, so gatherings may use it, and a
// guarded writer): each frame arrives on a later turn of the event loop,
// unless `drop` says it is lost on the way.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_link_types.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

using GatheringLinkDrop = std::function<bool(transport::TransportService* from, transport::TransportService* to)>;

// What becomes of a frame the receiving router refuses (a closed service, a
// frame it may not take): dropped as if lost on the way, or reported as a
// failure of the links' owned work (to UncaughtErrors, logged).
enum class GatheringLinkRefusals { dropped, reported };

// Runs a link's set-up to its end; none: runTask.
using GatheringLinkStep = std::function<void(QCoro::Task<void> step)>;

inline void linkGatheringServices(TaskOwner& links, transport::TransportService& a, transport::TransportService& b,
                                  const std::string& linkId, GatheringLinkDrop drop = {},
                                  GatheringLinkRefusals refusals = GatheringLinkRefusals::dropped,
                                  GatheringLinkStep step = {}) {
    const bool reported = refusals == GatheringLinkRefusals::reported;
    const auto writer = [&links, linkId, drop, reported](transport::TransportService* from,
                                                         transport::TransportService* to) {
        return [&links, from, to, linkId, drop, reported](Bytes bytes) -> QCoro::Task<void> {
            if (drop && drop(from, to)) co_return;
            links.start(
                [to, bytes, linkId, reported]() -> QCoro::Task<void> {
                    auto yielding = yieldToEventLoop();
                    co_await yielding;
                    try {
                        auto receiving = to->mesh().receive(linkId, bytes);
                        co_await receiving;
                    } catch (const std::exception&) {
                        if (reported) throw;
                    }
                },
                "gathering bed link");
            co_return;
        };
    };
    const auto guarded = [writer](transport::TransportService* from, transport::TransportService* to) {
        return [plain = writer(from, to)](Bytes bytes, TransmissionPriority, MeshCurrency current) -> QCoro::Task<void> {
            if (current && !current()) throw StateError("Write retired");
            auto writing = plain(std::move(bytes));
            co_await writing;
        };
    };
    const GatheringLinkStep run = step ? std::move(step) : [](QCoro::Task<void> task) { runTask(std::move(task)); };
    MeshLinkOptions toB;
    toB.peer = b.publicProfile().id;
    MeshLinkOptions toA;
    toA.peer = a.publicProfile().id;
    run(a.mesh().addLink(linkId, MeshLinkWriters{writer(&a, &b), {}, guarded(&a, &b)}, toB));
    run(b.mesh().addLink(linkId, MeshLinkWriters{writer(&b, &a), {}, guarded(&b, &a)}, toA));
}

}  // namespace ulvox::test
