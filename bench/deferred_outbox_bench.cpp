// Delivery to absent contacts through the deferred stores, each against its
// bound, in one run:
// - BM_ReserveAndReceiveText: a 1 KiB text reserved by the sending outbox
//   (sealed and recorded) and received by the absent contact's prekey inbox
//   (opened, checked and stored with its admission in the history), against
//   DeferredTextPacket seal plus open of the same frame alone;
// - BM_WriterSeal: DeferredFileWriter::seal of 16 KiB parts and of 32 KiB
//   direct parts, against raw ChaCha20-Poly1305 on the same bytes;
// - BM_HourlySweep: the outbox's expiry sweep over 100,000 text tombstones
//   and retired file records, which are never deleted by design: its time,
//   and the process's peak resident memory before and after (peak_rss_mb).
// Both devices keep their records in one encrypted history in a temporary
// folder (set TMPDIR to measure on another file system).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_packets.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/deferred/deferred_outbox_records.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::deferred_outbox_bench {

// Measures the deferred stores by driving both ends of a delivery in one process, with no link
// between them. Devices builds an outbox and an inbox over one database; handOver has the inbox
// issue a lot and gives it to the outbox, which comes before texts or files are reserved. The text
// and writer benchmarks then time the real path against bare cryptography, while the sweep fills
// the store directly and times repeated passes. Coroutines are driven to their end through
// bench::runOnLoop, so each step finishes before the next begins.
constexpr std::int64_t kStartMs = 1'767'225'600'000;

class BenchFolder {
public:
    BenchFolder() {
        // mkdtemp overwrites the six trailing X characters in place, so it needs a writable buffer
        // and the path is taken from the pattern only after the call. Each run thus gets a new,
        // empty folder.
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-deferred-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~BenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// Keeps secrets in a map for the life of the process, so vault calls add no disk or keyring time
// to the measurements. Storing under an existing name replaces the old secret, removing an unknown
// name does nothing, and reading one gives an empty optional.
class MemoryVault final : public DeferredPrekeyStorage {
public:
    QCoro::Task<void> storeSecret(std::string name, SecretBytes secret) override {
        m_slots[name] = Bytes(secret.view().begin(), secret.view().end());
        co_return;
    }
    QCoro::Task<std::optional<SecretBytes>> readSecret(std::string name) override {
        const auto found = m_slots.find(name);
        if (found == m_slots.end()) co_return std::nullopt;
        co_return SecretBytes(found->second);
    }
    QCoro::Task<void> remove(std::string name) override {
        m_slots.erase(name);
        co_return;
    }
    QCoro::Task<std::string> verifyAvailability() override { co_return std::string("scope"); }

private:
    std::map<std::string, Bytes> m_slots;
};

// Two devices over one history: `sender` holds the outbox, `absent` the
// prekey inbox that issued the lot.
struct Devices {
    // Declared first so that it is destroyed last: the folder is deleted only after the members
    // below, the database service among them, are gone.
    BenchFolder folder;
    DatabaseService service{encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5)))};
    MemoryVault vault;
    std::shared_ptr<const MeshIdentity> sender = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<const MeshIdentity> absent = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    // Time stands still at kStartMs, so no record ages during a run. The text benchmark relies on
    // this too: it rebuilds the IssuedLot with kStartMs to find the prekey's slot in the vault.
    ProtocolClockFunction clock = [] { return ProtocolTime(std::chrono::milliseconds(kStartMs)); };
    std::unique_ptr<DeferredTextOutbox> outbox;
    std::unique_ptr<DeferredPrekeyInbox> inbox;

    // The history is opened before either side is built over it. Outbox and inbox share the clock,
    // the database and the vault but have different identities.
    Devices() {
        bench::runOnLoop(service.open());
        outbox = std::make_unique<DeferredTextOutbox>(clock, sender, FeatureStore(service), &vault);
        inbox = std::make_unique<DeferredPrekeyInbox>(clock, nullptr, absent, FeatureStore(service), vault);
    }
    // Closes in reverse order of dependence: both users of the history finish first, then the
    // service is closed and waited for. Members are destroyed only after this body, so nothing is
    // torn down while still open.
    ~Devices() {
        bench::runOnLoop(outbox->close());
        bench::runOnLoop(inbox->close(true));
        bench::runOnLoop(service.closeAndWait());
    }
    static transport::DeferredCheck always() {
        return [] { return true; };
    }
    transport::DeferredIssuedLot handOver() {
        // The lot is issued for the sender's public keys, and the outbox accepts its wire form
        // together with the absent device's keys. Swapping the two key sets would tie the lot to
        // the wrong device.
        const auto lot = bench::runOnLoop(inbox->issue(always(), sender->publicKeys(), std::nullopt));
        if (!lot) std::abort();
        bench::runOnLoop(outbox->acceptLot(lot->wire, always(), absent->publicKeys()));
        return *lot;
    }
};

// The id is spliced into the JSON unescaped, so it must hold no quotes, backslashes or control
// characters; ids such as "text-1" meet this.
Bytes textFrame(const std::string& uniqueId) {
    return encodeApplicationEnvelope(R"({"type":"text","payload":{"uniqueId":")" + uniqueId +
                                     R"(","messageType":"text","message":")" + std::string(1024, 'x') + "\"}}");
}

// The map and admission are taken by value, so they live in the coroutine's frame across
// suspensions; the service is only referenced and must outlive the task. The payload fields are
// read without checks, which relies on frames shaped like those of textFrame.
QCoro::Task<void> storeText(DatabaseService& service, ValueMap map, DeferredApplicationAdmission admission) {
    Message message;
    message.fromDeviceId = "sender";
    message.toDeviceId = "absent";
    message.uniqueId = *map.get("payload").map()->get("uniqueId").text();
    message.message = *map.get("payload").map()->get("message").text();
    message.dateTime = MessageTime(std::chrono::microseconds(1'700'000'000'000'000));
    MessageInsertOptions options;
    options.deferred = admission;
    auto inserting = MessageRows(service).insertMessage(
        message, [] { return true; }, std::move(options));
    co_await inserting;
    // Runs only once the insert has completed; if the insert throws, the exception leaves at the
    // co_await above and this step is not reached.
    auto finishing = admission.afterCommit();
    co_await finishing;
}

void BM_ReserveAndReceiveText(benchmark::State& state) {
    Devices devices;
    const transport::DeferredIssuedLot lot = devices.handOver();
    const DeferredPrekeyBundle bundle =
        DeferredPrekeyBundle::verify(lot.wire, devices.absent->publicKeys(), *devices.sender);
    // The bound opens with the refuge prekey, as every text past the eighth
    // of a lot is sealed to it.
    const auto refugeKey = bench::runOnLoop(devices.vault.readSecret(devices.inbox->slot(
        IssuedLot{MeshIdentity::publicId(devices.sender->publicKeys()), lot.number, kStartMs, std::nullopt, true}, 9)));
    // The bound seals to bundle.refuge() and opens with this pair, so both must come from the same
    // lot or opening would fail.
    const crypto::X25519KeyPair refuge = crypto::X25519KeyPair::fromPrivateKey(refugeKey->view());
    const Bytes boundFrame = textFrame("bound");
    std::int64_t round = 0;
    // This lambda is no coroutine itself: it reads its capture at once and moves both arguments
    // into storeText, so the returned task does not depend on the lambda's lifetime.
    const transport::DeferredPrekeyInbox::TextAcceptor accept = [&devices](ValueMap map,
                                                                           DeferredApplicationAdmission admission) {
        return storeText(devices.service, std::move(map), std::move(admission));
    };
    const transport::DeferredPrekeyInbox::Repeater repeat = [](std::string) -> QCoro::Task<void> { co_return; };
    bench::runAgainstBound(
        state,
        [&] {
            // Counting up before use gives "text-1", "text-2" and so on, so each round makes a new
            // reservation and a new message instead of repeating an earlier one.
            const std::string uniqueId = "text-" + std::to_string(++round);
            const auto reservation = bench::runOnLoop(devices.outbox->reserve(
                [] { return false; }, Devices::always(), devices.absent->publicKeys(), uniqueId, textFrame(uniqueId)));
            bench::runOnLoop(devices.inbox->receiveText(reservation->reserved(), accept, Devices::always(), repeat,
                                                        devices.sender->publicKeys()));
        },
        [&] {
            const Bytes sealed =
                DeferredTextPacket::seal(boundFrame, bundle.refuge(), DeferredPrekeyLevel::refuge, bundle.number(),
                                         devices.absent->publicKeys(), *devices.sender);
            benchmark::DoNotOptimize(
                DeferredTextPacket::read(sealed).open(refuge, *devices.absent, devices.sender->publicKeys()));
        });
}
// Wall time is used because processor time of this thread would leave out waits for the disk or
// other threads.
BENCHMARK(BM_ReserveAndReceiveText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WriterSeal(benchmark::State& state) {
    const bool direct = state.range(0) != 0;
    Devices devices;
    devices.handOver();
    const DeferredFileMetadata metadata{"file", 1'000'000, std::string(64, 'a')};
    const Bytes offerFrame = encodeApplicationEnvelope(R"({"type":"file","payload":{"uniqueId":"file"}})");
    const auto reservation = bench::runOnLoop(devices.outbox->reserveFile(
        [] { return false; }, offerFrame, Devices::always(), metadata, devices.absent->publicKeys()));
    // The reservation is dereferenced just below, so an empty one ends the run here.
    if (!reservation) std::abort();
    const auto writer =
        bench::runOnLoop(devices.outbox->borrowFile(*reservation, Devices::always(), devices.absent->publicKeys()));
    // The largest part frame the link carries: 16 KiB, or 32 KiB direct.
    const std::size_t limit = direct ? 32768 : 16384;
    const Bytes probe = encodeApplicationEnvelope(R"({"c":""})");
    // The filler is sized from the empty probe, so the envelope's own overhead is counted. If that
    // overhead does not grow with the text, the frame is 200 bytes under the limit: 16,184 bytes,
    // or 32,568 for direct parts.
    const Bytes frame = encodeApplicationEnvelope(R"({"c":")" + std::string(limit - probe.size() - 200, 'p') + "\"}");
    // Drawn once outside the timed steps, so the bound pays for the cipher and not for random
    // bytes.
    const Bytes key = crypto::randomBytes(32);
    const Bytes nonce = crypto::randomBytes(crypto::kNonceSize);
    std::int64_t index = 0;
    bench::runAgainstBound(
        state,
        [&] {
            benchmark::DoNotOptimize(
                bench::runOnLoop(writer->seal(frame, (index++ % 1000) * 6144, DeferredMediaPart::block, direct)));
        },
        [&] { benchmark::DoNotOptimize(crypto::chachaEncrypt(key, nonce, frame, {})); });
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
    // The writer is borrowed from the outbox, so it is closed before the Devices destructor closes
    // the outbox.
    bench::runOnLoop(writer->close());
}
BENCHMARK(BM_WriterSeal)->Arg(0)->Arg(1)->ArgName("direct")->Unit(benchmark::kMicrosecond)->UseRealTime();

// Linux reports ru_maxrss in KiB, so 51,200 becomes 50. It is a high-water mark that never falls:
// a later reading shows growth only if the process passed its earlier peak.
double peakResidentMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_HourlySweep(benchmark::State& state) {
    Devices devices;
    const auto records = static_cast<std::int64_t>(state.range(0));
    const std::string peer = MeshIdentity::publicId(devices.absent->publicKeys());
    FeatureUpserts batch;
    // Commits straight into the outbox's own namespace, where the sweep looks, without going
    // through reservations. The batch has been moved from, so clear() returns it to a known empty
    // state before it is filled again.
    const auto flush = [&] {
        bench::runOnLoop(FeatureStore(devices.service).commit(devices.outbox->nameSpace(), std::move(batch), {}));
        batch.clear();
    };
    for (std::int64_t index = 0; index < records; ++index) {
        // Even indexes become texts and odd ones files, so 100,000 records are 50,000 of each,
        // under keys such as "text:t0" and "media:f1".
        if (index % 2 == 0) {
            batch.emplace_back("text:t" + std::to_string(index),
                               TextReservationRecord{kStartMs, std::nullopt, peer}.encode());
        } else {
            OutgoingFileRecord file;
            file.peer = peer;
            file.size = 204'800;
            file.hash = std::string(64, 'a');
            file.state = OutgoingFileState::retired;
            batch.emplace_back("media:f" + std::to_string(index), file.encode());
        }
        if (batch.size() == 5000) flush();
    }
    // Writes a last partial batch. With 100,000 records the loop has already flushed 20 full
    // batches of 5,000 and nothing is left.
    if (!batch.empty()) flush();
    // Read after the fill, so the memory used to build the records is already in this figure and
    // any rise comes from the sweeps.
    const double before = peakResidentMegabytes();
    for (auto _ : state) bench::runOnLoop(devices.outbox->discardExpired());
    state.counters["records"] = static_cast<double>(records);
    state.counters["peak_rss_mb_before"] = before;
    state.counters["peak_rss_mb"] = peakResidentMegabytes();
}
// A fixed count keeps the library from calling the function again with growing iteration counts,
// each of which would fill a new database first.
BENCHMARK(BM_HourlySweep)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace ulvox::deferred_outbox_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
