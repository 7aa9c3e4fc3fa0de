// Secure session record throughput over an in-memory link, against its
// bound: raw ChaCha20-Poly1305 sealing and opening of the same buffers.
//
// One session iteration sends one application packet from Alice and runs the
// event loop until Bob has delivered it: packing the content map, the
// transmission scheduler and write chain, the Noise cipher, the binary frame,
// the queued in-memory delivery, and on Bob's side parsing, decryption,
// unpacking and the packet signal. The raw iteration encrypts and decrypts
// the same number of bytes once with a fresh nonce.
//
// At 32 KiB a session briefly holds a few packet-sized buffers at once; when
// they are all freed, glibc returns the top of this otherwise empty heap to
// the kernel and maps it again for the next record, which can dominate the
// figure. GLIBC_TUNABLES=glibc.malloc.trim_threshold=67108864 takes that
// allocator effect out and leaves the session's own cost.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include <QCoreApplication>
#include <QCoroTask>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace {

using namespace ulvox;

struct Device {
    explicit Device(const char* name)
        : identity(std::make_shared<const MeshIdentity>(MeshIdentity::create())),
          alias(std::make_shared<const MeshIdentity>(MeshIdentity::create())) {
        privateProfile = PeerProfile{.id = identity->id(), .name = name, .identity = identity->publicKeys()};
        publicProfile = PeerProfile{.id = alias->id(), .name = name, .identity = alias->publicKeys()};
    }
    std::shared_ptr<const MeshIdentity> identity;
    std::shared_ptr<const MeshIdentity> alias;
    PeerProfile privateProfile;
    PeerProfile publicProfile;
};

// Two connected sessions; virtual time, so no timer ever fires.
struct ConnectedPair {
    ConnectedPair() : links(InMemoryFrameLink::createPair()), clock(makeProtocolClock(timers)) {
        SecureSessionOptions options;
        options.keepAlive = false;
        const auto now = [this] { return clock.now(); };
        alice = std::make_unique<SecureSession>(timers, now, *links.first, aliceDevice.identity, true,
                                                aliceDevice.privateProfile, aliceDevice.alias,
                                                aliceDevice.publicProfile, options);
        bob = std::make_unique<SecureSession>(timers, now, *links.second, bobDevice.identity, false,
                                              bobDevice.privateProfile, bobDevice.alias, bobDevice.publicProfile,
                                              options);
        QObject::connect(bob.get(), &SecureSession::packetReceived, [this](const Bytes& packet) {
            ++delivered;
            deliveredBytes += packet.size();
        });
        [[maybe_unused]] auto aliceStarted = alice->start();
        [[maybe_unused]] auto bobStarted = bob->start();
        VirtualTimerFactory::settle();
        [[maybe_unused]] auto aliceConsent = alice->consent();
        [[maybe_unused]] auto bobConsent = bob->consent();
        VirtualTimerFactory::settle();
    }

    bool connected() const {
        return alice->state() == SessionState::connected && bob->state() == SessionState::connected;
    }

    Device aliceDevice{"Alice"};
    Device bobDevice{"Bob"};
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links;
    VirtualTimerFactory timers;
    ProtocolClock clock;
    std::unique_ptr<SecureSession> alice;
    std::unique_ptr<SecureSession> bob;
    std::size_t delivered = 0;
    std::size_t deliveredBytes = 0;
};

void BM_SessionRecord(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    ConnectedPair pair;
    if (!pair.connected()) {
        state.SkipWithError("sessions did not connect");
        return;
    }
    const Bytes packet = crypto::randomBytes(size);
    for (auto _ : state) {
        [[maybe_unused]] auto sent = pair.alice->send(packet);
        VirtualTimerFactory::settle();
    }
    if (pair.delivered != static_cast<std::size_t>(state.iterations())) state.SkipWithError("packets were lost");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SessionRecord)->Arg(1024)->Arg(32768);

void BM_RawChaChaPoly(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const Bytes key = crypto::randomBytes(crypto::kKeySize);
    const Bytes packet = crypto::randomBytes(size);
    Bytes nonce(crypto::kNonceSize, 0);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
        ++counter;
        const Bytes sealed = crypto::chachaEncrypt(key, nonce, packet, {});
        const Bytes opened = crypto::chachaDecrypt(key, nonce, sealed, {});
        benchmark::DoNotOptimize(opened.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawChaChaPoly)->Arg(1024)->Arg(32768);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
