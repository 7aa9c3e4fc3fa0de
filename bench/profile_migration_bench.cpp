// The profile move's channel over loopback, against its bound, in one run
// (bench/bound_ratio.h): 64 MiB of file parts (4096 frames of 16 KiB) sent
// through the channel, each a committed message that waits for its receipt
// as the transfer's sending loop does, against the same 16 KiB segments
// sent as plain records of a secure session between two links of the same
// kind, the run ending when the other side has taken them all.
//
// Everything runs on the one event loop of this thread, as in the app.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

#include "bench/bound_ratio.h"
#include "bench/loop_await.h"
#include "shell/process_heap.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"
#include "ulvox_transport/migration/profile_migration_channel.h"
#include "ulvox_transport/migration/profile_migration_link.h"
#include "ulvox_transport/session/secure_session.h"

namespace {

using namespace ulvox;

constexpr std::int64_t kMigrationBytes = std::int64_t{64} << 20;
constexpr std::int64_t kMigrationSegment = 16384;

VirtualTimerFactory& migrationTimers() {
    static auto* timers = new VirtualTimerFactory;
    return *timers;
}


ProfileMigrationLinkSettings loopbackAt(std::string address) {
    ProfileMigrationLinkSettings settings;
    settings.interfaceAddresses = [address]() -> QCoro::Task<std::vector<std::string>> {
        co_return std::vector<std::string>{address};
    };
    settings.listLoopbackAliases = true;
    return settings;
}

// Two confirmed peers of one move, with a channel each unless they carry
// the bound's plain records (which a channel would refuse).
struct MigrationPair {
    MigrationPair(const char* receiverAddress, const char* sourceAddress, bool channels) {
        auto& timers = migrationTimers();
        auto always = [] { return true; };
        receiverLink = bench::awaitTask(ProfileMigrationLink::open(
            timers, bench::awaitTask(ProfileMigrationEndpoint::create()), always, loopbackAt(receiverAddress)));
        sourceLink = bench::awaitTask(ProfileMigrationLink::open(
            timers, bench::awaitTask(ProfileMigrationEndpoint::create()), always, loopbackAt(sourceAddress)));
        QObject::connect(receiverLink.get(), &ProfileMigrationLink::peerOpened,
                         [this](std::shared_ptr<ProfileMigrationPeer> peer) { receiver = std::move(peer); });
        const auto codes = bench::awaitTask(receiverLink->showCodes());
        source = bench::awaitTask(sourceLink->scan(codes.at(0)));
        bench::spinUntil([&] { return receiver && source->code() && receiver->code(); });
        bench::awaitVoid(source->compareCode(true));
        bench::awaitVoid(receiver->compareCode(true));
        bench::spinUntil([&] { return source->confirmed() && receiver->confirmed(); });
        if (!channels) return;
        sender = ProfileMigrationChannel::create(
            source, {}, [](std::exception_ptr) { std::fprintf(stderr, "sender failed\n"); },
            [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
        taker = ProfileMigrationChannel::create(
            receiver, [this](const ProfileMigrationFrame&) { ++taken; },
            [](std::exception_ptr) { std::fprintf(stderr, "receiver failed\n"); },
            [](ProfileMigrationFrame) -> QCoro::Task<void> { co_return; });
    }

    std::shared_ptr<ProfileMigrationLink> receiverLink;
    std::shared_ptr<ProfileMigrationLink> sourceLink;
    std::shared_ptr<ProfileMigrationPeer> receiver;
    std::shared_ptr<ProfileMigrationPeer> source;
    std::shared_ptr<ProfileMigrationChannel> sender;
    std::shared_ptr<ProfileMigrationChannel> taker;
    std::int64_t taken = 0;
};

QCoro::Task<void> sendFileParts(std::shared_ptr<ProfileMigrationChannel> channel, const Bytes& segment) {
    const Bytes id(18, 0x0b);
    for (std::int64_t offset = 0; offset < kMigrationBytes; offset += kMigrationSegment) {
        auto part = ProfileMigrationFilePart::create(id, 1, offset, segment);
        co_await channel->send(std::move(part));
    }
}

void BM_MigrationFileParts(benchmark::State& state) {
    static MigrationPair* pair = new MigrationPair("127.0.0.2", "127.0.0.3", true);
    static MigrationPair* plain = new MigrationPair("127.0.0.4", "127.0.0.5", false);
    const Bytes segment(static_cast<std::size_t>(kMigrationSegment), 0x5a);
    std::int64_t received = 0;
    QObject::connect(plain->receiver->session(), &SecureSession::packetReceived,
                     [&](const Bytes& packet) { received += static_cast<std::int64_t>(packet.size()); });
    bench::runAgainstBound(
        state, [&] { bench::awaitVoid(sendFileParts(pair->sender, segment)); },
        [&] {
            received = 0;
            auto* session = plain->source->session();
            for (std::int64_t offset = 0; offset < kMigrationBytes; offset += kMigrationSegment) {
                bench::awaitVoid(session->send(segment));
            }
            bench::spinUntil([&] { return received >= kMigrationBytes; });
        });
}
BENCHMARK(BM_MigrationFileParts)->Unit(benchmark::kMillisecond)->Iterations(2);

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
