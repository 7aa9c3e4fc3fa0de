// Committed messages of 16 KiB over an authenticated fast lane on a loopback
// WebSocket link, against their bound: raw writes of the same bytes on a
// second loopback WebSocket link of the same kind, each waited for until the
// peer has it. A lane iteration sends one receipted message from Alice and
// runs the event loop until her send completes, that is until Bob's lane has
// delivered it and his receipt came back.
//
// The ratio (bound / ours) and the difference of the mean times (the
// per-message overhead of the session, the committed channel and the
// receipt) are printed as counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QHostAddress>
#include <QUrl>
#include <QWebSocket>
#include <QWebSocketServer>

#include "bench/bound_ratio.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/link/web_socket_frame_link.h"
#include "ulvox_transport/link/web_socket_limits.h"

namespace {

using ulvox::Bytes;

// One end of a lane, with two separately created identities: `identity` is the one the peer
// authenticates against, while `alias` goes only into the discovery proof. Each profile carries
// the public keys of its own identity, so the two are not interchangeable.
struct LaneDevice {
    explicit LaneDevice(const char* name)
        : identity(std::make_shared<const ulvox::MeshIdentity>(ulvox::MeshIdentity::create())),
          alias(std::make_shared<const ulvox::MeshIdentity>(ulvox::MeshIdentity::create())) {
        privateProfile = ulvox::PeerProfile{.id = identity->id(), .name = name, .identity = identity->publicKeys()};
        publicProfile = ulvox::PeerProfile{.id = alias->id(), .name = name, .identity = alias->publicKeys()};
    }
    // Dereferences the optional keys without a check, which holds because the constructor always
    // fills them.
    std::string key() const { return ulvox::MeshIdentity::publicId(*privateProfile.identity); }

    std::shared_ptr<const ulvox::MeshIdentity> identity;
    std::shared_ptr<const ulvox::MeshIdentity> alias;
    ulvox::PeerProfile privateProfile;
    ulvox::PeerProfile publicProfile;
};

// Runs the Qt event loop on the calling thread until `done` holds, and returns false after about
// ten seconds. The condition is tested before the clock, so one that already holds returns true
// without handling any event.
template <typename Done>
bool spinUntil(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// One loopback WebSocket connection as two frame links.
struct LoopbackPair {
    LoopbackPair() : server(QStringLiteral("bench"), QWebSocketServer::NonSecureMode) {
        // The handler captures `this` and fills `listener` from inside the event loop, so the
        // pointer stays null until the server side has accepted.
        ulvox::acceptLimitedWebSockets(
            server,
            [this](QWebSocket* socket) {
                listener = std::make_shared<ulvox::WebSocketFrameLink>(socket, nullptr, ulvox::kFastLaneMaxFrame);
            },
            ulvox::kFastLaneMaxFrame);
        // Port 0 lets the system pick a free port, which `serverPort()` gives back below.
        // Listening therefore has to come before the URL is built, and two pairs can exist side by
        // side.
        server.listen(QHostAddress::LocalHost, 0);
        auto* socket = new QWebSocket();
        ulvox::limitWebSocket(*socket, ulvox::kFastLaneMaxFrame);
        connector = std::make_shared<ulvox::WebSocketFrameLink>(socket, nullptr, ulvox::kFastLaneMaxFrame);
        socket->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(server.serverPort())));
        spinUntil([this] { return listener && connector->isReady(); });
    }

    // Declared first, so it is destroyed after both link pointers are released.
    QWebSocketServer server;
    std::shared_ptr<ulvox::WebSocketFrameLink> listener;
    std::shared_ptr<ulvox::WebSocketFrameLink> connector;
};

void BM_FastLaneCommittedAgainstRawWrites(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    // Timers and clock are declared before the lanes because each lane's setup keeps a pointer or
    // reference to them.
    ulvox::VirtualTimerFactory timers;
    auto clock = ulvox::makeProtocolClock(timers);
    LaneDevice alice("Alice");
    LaneDevice bob("Bob");
    LoopbackPair laneLink;
    LoopbackPair rawLink;
    std::size_t laneDelivered = 0;
    std::size_t rawDelivered = 0;
    QObject::connect(rawLink.listener.get(), &ulvox::FrameLink::received,
                     [&](const ulvox::FrameLinkItem&) { ++rawDelivered; });

    // Builds the mirrored setup for one end: identities come from `self`, and the expected key, id
    // and discovery profile from `peer`. Swapping the two devices and flipping `initiator` gives
    // the other end.
    const auto setup = [&](LaneDevice& self, LaneDevice& peer, std::shared_ptr<ulvox::FastLaneLink> link,
                           bool initiator) {
        ulvox::AuthenticatedFastLaneSetup config;
        config.timers = &timers;
        config.clock = [&clock] { return clock.now(); };
        config.current = [] { return true; };
        config.identity = self.identity;
        config.localProfile = self.privateProfile;
        config.initiator = initiator;
        config.link = std::move(link);
        config.proof = ulvox::CurrentDiscovery{0, self.alias, self.publicProfile};
        config.onClosed = [] {};
        // Finishes without suspending, so delivery adds no wait of its own to the measured time.
        config.deliver = [&laneDelivered](Bytes) -> QCoro::Task<void> {
            ++laneDelivered;
            co_return;
        };
        config.identityKey = peer.key();
        config.peerId = peer.privateProfile.id;
        config.discovery = peer.publicProfile;
        return config;
    };
    using LaneResult = ulvox::SharedResult<std::shared_ptr<ulvox::AuthenticatedFastLane>>;
    // Both openings are started before either is waited for, since each end needs the other's
    // answers to authenticate.
    auto aliceOpening = LaneResult::fromTask(ulvox::AuthenticatedFastLane::open(setup(alice, bob, laneLink.connector, true)));
    auto bobOpening = LaneResult::fromTask(ulvox::AuthenticatedFastLane::open(setup(bob, alice, laneLink.listener, false)));
    // The wait comes first, so failure is asked only of finished results and `value()` is read
    // only after success.
    if (!spinUntil([&] { return aliceOpening.isFinished() && bobOpening.isFinished(); }) || aliceOpening.isFailed() ||
        bobOpening.isFailed()) {
        state.SkipWithError("lanes did not authenticate");
        return;
    }
    auto lane = aliceOpening.value();
    const Bytes message(size, 0x42);
    bool failed = false;
    ulvox::bench::runAgainstBound(
        state,
        [&] {
            auto sending = ulvox::SharedResult<void>::fromTask(lane->send(message, true));
            // `failed` stands last so that the wait still runs after an earlier failure; placed
            // first, it would short-circuit and leave later sends unawaited.
            failed = !spinUntil([&] { return sending.isFinished(); }) || sending.isFailed() || failed;
        },
        [&] {
            // The target is taken before writing: with 7 frames delivered so far, the iteration
            // ends once the count reaches 8.
            const auto target = rawDelivered + 1;
            [[maybe_unused]] auto writing = rawLink.connector->write(message);
            failed = !spinUntil([&] { return rawDelivered >= target; }) || failed;
        });
    if (failed) state.SkipWithError("a message was lost");
    state.counters["lane_messages"] = static_cast<double>(laneDelivered);
    // Closing is spun to its end while the timers, clock and links are still alive.
    ulvox::SharedResult<void> closing = lane->close();
    spinUntil([&] { return closing.isFinished(); });
}
// 16384 arrives as `state.range(0)`. Real time is used because the work includes waiting on
// sockets, which CPU time would miss.
BENCHMARK(BM_FastLaneCommittedAgainstRawWrites)->Arg(16384)->UseRealTime();

}  // namespace

// The application object must exist before the benchmarks run, as their sockets and
// `processEvents` depend on it.
int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
