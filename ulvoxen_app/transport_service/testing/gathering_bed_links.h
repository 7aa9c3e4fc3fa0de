// Two transport services of one test joined by a direct mesh link each way
// (a Bluetooth or LAN link id, a guarded writer): each frame arrives on a
// later turn of the event loop, unless `drop` says it is lost on the way.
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

inline void linkGatheringServices(TaskOwner& links, transport::TransportService& a, transport::TransportService& b,
                                  const std::string& linkId, GatheringLinkDrop drop = {}) {
    const auto writer = [&links, linkId, drop](transport::TransportService* from, transport::TransportService* to) {
        return [&links, from, to, linkId, drop](Bytes bytes) -> QCoro::Task<void> {
            if (drop && drop(from, to)) co_return;
            links.start([to, bytes, linkId]() -> QCoro::Task<void> {
                auto yielding = yieldToEventLoop();
                co_await yielding;
                try {
                    auto receiving = to->mesh().receive(linkId, bytes);
                    co_await receiving;
                } catch (const std::exception&) {
                }
            });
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
    MeshLinkOptions toB;
    toB.peer = b.publicProfile().id;
    MeshLinkOptions toA;
    toA.peer = a.publicProfile().id;
    runTask(a.mesh().addLink(linkId, MeshLinkWriters{writer(&a, &b), {}, guarded(&a, &b)}, toB));
    runTask(b.mesh().addLink(linkId, MeshLinkWriters{writer(&b, &a), {}, guarded(&b, &a)}, toA));
}

}  // namespace ulvox::test
