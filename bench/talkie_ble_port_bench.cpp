// One live Bluetooth talkie audio signal through TalkieBlePort.send (the
// port's checks, the application frame, sealing as a datagram of the
// contact's mesh private session, and the router's direct hand-over on the
// Bluetooth link) against its bound: the raw sealDatagram and sendDirect of
// the same frame bytes over the same session and link, in the same run
// (bench/bound_ratio.h).
//
// Two devices of the test bed, strangers in radio range with the live
// talkie profile and no LAN between them, pair over the mesh first, so
// their mesh private session negotiated live talkie. Everything runs on
// the one event loop of this thread, as in the app. The links' send queues
// write without pacing: paced, both sides would spend most of their wall
// time waiting the same virtual milliseconds and the ratio would hide the
// port's own cost. Virtual time still moves one millisecond whenever the
// loop has nothing left to do, for whatever else waits on a timer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "shell/process_heap.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace {

using namespace ulvox;
using namespace std::chrono_literals;

const std::string kListener = "ListenerListenerListener";
const std::string kBurst = "BurstBurstBurstBurstBurs";

// A shown user interface, which live talkie needs.
class ShownScreen final : public transport::TransportDiscoveryService {
public:
    bool userInterfaceAttached() const override { return true; }
};

struct TalkiePair {
    TalkiePair() {
        bed.strangers = {{"A", "B"}};
        bed.bleTalkieProfile = transport::BleTalkieProfile{};
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<ShownScreen>();
            dependencies.bleSendBytesPerSecond = 0;
        };
        // Both take part in the live talkie, as the composition root has it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachLiveTalkie(service);
        };
        bed.addDevices({"A", "B"});
        bed.setLanCut("A", "B", true);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        ready = pair();
    }

    transport::TransportService& of(const char* name) { return bed.device(name).transport(); }
    std::string id(const char* name) { return bed.device(name).deviceId(); }

    bool promoted(const char* on, const char* peer) {
        const auto* record = of(on).meshPrivacy().meshNoise(id(peer));
        return record != nullptr && record->session && record->session->state() == SessionState::connected;
    }

    bool pair() {
        const std::string bAlias = of("B").publicDiscoveryId();
        const std::string aAlias = of("A").publicDiscoveryId();
        if (!bed.advanceUntil([&] {
                return of("A").mesh().routes().peers().find(bAlias) != nullptr && of("A").canRequestPeer(bAlias) &&
                       of("B").mesh().hasRoute(aAlias);
            })) {
            return false;
        }
        auto asking = SharedResult<void>::fromTask(of("A").requestPeer(bAlias));
        const auto shown = [&] { return of("B").pairing().requests().connectionRequests.value(); };
        if (!bed.advanceUntil([&] { return !shown().empty(); })) return false;
        auto accepting = SharedResult<void>::fromTask(shown().front()->accept());
        if (!bed.advanceUntil([&] { return accepting.isFinished() && promoted("A", "B") && promoted("B", "A"); })) {
            return false;
        }
        return bed.advanceUntil([&] { return asking.isFinished(); });
    }

    TransportTestbed bed;
    bool ready = false;
};

// Runs the send to its end: real work on the loop first, and virtual time
// one millisecond at a time only when the loop had nothing left to do (the
// radio's paced writes wait on it).
void complete(TransportTestbed& bed, QCoro::Task<void> task) {
    auto result = SharedResult<void>::fromTask(std::move(task));
    for (int step = 0; step < 10'000 && !result.isFinished(); ++step) {
        if (bed.runUntil([&result] { return result.isFinished(); }, 2ms)) break;
        bed.advance(1ms, 1ms);
    }
    if (!result.isFinished()) {
        std::fprintf(stderr, "a send did not finish\n");
        std::abort();
    }
    result.value();
}

TalkieBleSignal audioSignal() {
    TalkieBleSignalFields fields;
    fields.listener = kListener;
    fields.burst = kBurst;
    fields.sequence = 0;
    // Four 20 ms packets at 6 kbit/s, as the talkie writes them.
    fields.packets = {Bytes(15, 0x31), Bytes(15, 0x32), Bytes(15, 0x33), Bytes(15, 0x34)};
    return TalkieBleSignal(TalkieBleMethod::audio, fields);
}

void BM_TalkieBlePortSend(benchmark::State& state) {
    TalkiePair pair;
    if (!pair.ready) {
        state.SkipWithError("the devices did not pair over the mesh");
        return;
    }
    transport::TransportService& a = pair.of("A");
    transport::TransportLiveTalkie* talkie = transport::liveTalkieOf(a);
    const auto port = talkie != nullptr ? talkie->privateBleTalkie(pair.id("B")) : std::nullopt;
    if (!port) {
        state.SkipWithError("no Bluetooth talkie port");
        return;
    }
    const TalkieBleSignal signal = audioSignal();
    const auto* record = a.meshPrivacy().meshNoise(pair.id("B"));
    const std::shared_ptr<SecureSession> session = record->session;
    const std::string token = record->token;
    const PeerProfile recipient = *a.discoveryIdentity().currentPublicProfile(pair.id("B"));
    const auto alias = a.discoveryIdentity().keyring().current();
    std::string link;
    for (const std::string& candidate : a.mesh().directLinkIds(recipient.id)) link = candidate;
    const Bytes frame = transport::TransportFeatureModel::applicationFrame(
        ValueMap{{Value("type"), Value("talkieBle")}, {Value("payload"), Value(signal.toWire())}});
    // One send first, so both sides start with the link's queues warm.
    complete(pair.bed, port->send(signal, 1s, [] { return true; }));
    bench::runAgainstBound(
        state,
        [&] { complete(pair.bed, port->send(signal, 1s, [] { return true; })); },
        [&] {
            auto raw = [&]() -> QCoro::Task<void> {
                auto sealing = session->sealDatagram(frame, token);
                Bytes sealed = co_await sealing;
                MeshDirectOptions options;
                options.linkFilter = [&link](const std::string& candidate) -> std::optional<bool> {
                    return candidate == link;
                };
                options.priority = TransmissionPriority::media;
                auto sending = a.mesh().sendDirect(recipient.id, std::move(sealed), 1s, recipient, alias,
                                                   std::move(options));
                co_await sending;
            };
            complete(pair.bed, raw());
        });
}
BENCHMARK(BM_TalkieBlePortSend)->Unit(benchmark::kMicrosecond)->Iterations(20);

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
