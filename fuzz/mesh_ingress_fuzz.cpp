// Feeds mutated frames to the mesh router's ingress, as a neighbour writes
// them on a link, and then lets a second of virtual time pass (the tick).
//
// Input: one mode byte, then the bytes of one wire form. With bit 0 of the
// mode set, a frame that decodes is signed again by a fixed neighbour, so
// that mutated bodies get past the signature check into every branch.
// Only the protocol's own errors may come out, and the router's tables stay
// within their bounds from input to input (one router serves the whole run).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_presence.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/mesh/mesh_store.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"

namespace {

using ulvox::Bytes;
using ulvox::fuzz::require;

constexpr const char* kMeshIngressFuzzLink = "lan:neighbour";

class MeshIngressFuzzStore final : public ulvox::MeshStore {
public:
    QCoro::Task<std::vector<std::string>> load() override { co_return std::vector<std::string>{}; }
    QCoro::Task<void> put(std::string, std::string) override { co_return; }
    QCoro::Task<void> remove(std::string) override { co_return; }
    QCoro::Task<void> removeText(std::string) override { co_return; }
};

QCoro::Task<void> meshIngressFuzzWrite(Bytes) { co_return; }

struct MeshIngressFuzzRun {
    QEventLoop loop;
    bool done = false;
};

QCoro::Task<void> meshIngressFuzzDrive(std::shared_ptr<MeshIngressFuzzRun> state, QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (const ulvox::Error&) {
    }
    state->done = true;
    state->loop.quit();
}

// Runs a task on a nested event loop; only the protocol's own errors may end it.
void meshIngressFuzzRun(QCoro::Task<void> task) {
    auto state = std::make_shared<MeshIngressFuzzRun>();
    meshIngressFuzzDrive(state, std::move(task));
    if (!state->done) state->loop.exec();
}

struct MeshIngressFuzzHarness {
    ulvox::VirtualTimerFactory timers;
    ulvox::ProtocolClock clock = ulvox::makeProtocolClock(
        timers, [] { return ulvox::ProtocolTime(std::chrono::seconds(1767225600)); });
    std::unique_ptr<ulvox::MeshRouter> router;

    MeshIngressFuzzHarness() {
        ulvox::MeshRouterStores stores;
        stores.queue = std::make_shared<MeshIngressFuzzStore>();
        ulvox::MeshRouterCallbacks callbacks;
        callbacks.now = [this] { return clock.now(); };
        callbacks.onData = [](ulvox::MeshPeer, Bytes) -> QCoro::Task<void> { co_return; };
        // The router's own frame ids and retry jitter from a fixed seed: a run
        // is then a function of its inputs alone, and the replay's printed
        // seed, which fixes the inputs, replays a failure exactly.
        callbacks.randomBytes = [random = std::make_shared<std::mt19937_64>(0x6d657368)](std::size_t count) {
            Bytes bytes(count);
            for (auto& byte : bytes) byte = static_cast<std::uint8_t>((*random)());
            return bytes;
        };
        const auto& own = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::alice);
        router = std::make_unique<ulvox::MeshRouter>(std::make_shared<ulvox::MeshIdentity>(own.copy()), stores,
                                                     std::move(callbacks), timers);
        meshIngressFuzzRun(router->start());
        ulvox::MeshLinkWriters writers;
        writers.plain = &meshIngressFuzzWrite;
        meshIngressFuzzRun(router->addLink(kMeshIngressFuzzLink, writers));
    }

    void checkBounds() {
        require(router->frames().seen().size() <= ulvox::MeshFrameTables::kSeenLimit);
        require(router->frames().delivered().size() <= ulvox::MeshFrameTables::kDeliveredLimit);
        require(router->frames().forwardedReceipts().size() <= ulvox::MeshFrameTables::kForwardedReceiptLimit);
        require(router->queue().size() <= ulvox::MeshTransitQueue::kQueueLimit);
        require(router->routes().peers().size() <= ulvox::MeshRoutes::kPeerLimit);
        require(router->presence().departures().size() <= ulvox::MeshPresence::kDepartureLimit);
        require(router->presence().departureFrames().size() <= ulvox::MeshPresence::kDepartureFrameLimit);
        require(router->frames().receiving().empty());
    }
};

MeshIngressFuzzHarness& meshIngressFuzzHarness() {
    ulvox::fuzz::quietApplication();
    static MeshIngressFuzzHarness harness;
    return harness;
}

// The frame with its body signed again by the fixed neighbour.
std::optional<Bytes> meshIngressFuzzResigned(ulvox::ByteView bytes) {
    try {
        auto frame = ulvox::MeshWire::decode(bytes);
        auto body = ulvox::MeshWire::body(frame);
        const auto& neighbour = ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::bob);
        if (auto* profile = body.find("profile"); profile != nullptr && profile->map() != nullptr) {
            auto keys = profile->asMap();
            keys.set("identity", neighbour.publicKeys());
            keys.set("id", neighbour.id());
            body.set("profile", keys);
        }
        auto signed_ = ulvox::MeshWire::sign(body, neighbour);
        for (const auto& [key, value] : frame) {
            const auto& name = key.asText();
            if (name != "body" && name != "signature" && !ulvox::MeshWire::isLocalKey(name)) signed_.set(name, value);
        }
        return ulvox::MeshWire::encode(signed_);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& harness = meshIngressFuzzHarness();
    ulvox::fuzz::FuzzInput input(data, size);
    const auto mode = input.byte();
    Bytes frame(input.rest().begin(), input.rest().end());
    if ((mode & 1) != 0) {
        auto resigned = meshIngressFuzzResigned(frame);
        if (!resigned) return 0;
        frame = std::move(*resigned);
    }
    meshIngressFuzzRun(harness.router->receive(kMeshIngressFuzzLink, std::move(frame)));
    harness.timers.advance(std::chrono::seconds(1));
    harness.checkBounds();
    return 0;
}
