// The receipt queue: a batch of delivered receipts for one peer queued with
// ReceiptOutbox::enqueue and sent by one flush (each receipt read, room
// made, written, sent by a transport that confirms at once, and removed),
// against raw FeatureStore puts of the same records into the same namespace
// followed by one clear of it. Both run on an encrypted history in a
// temporary folder, one right after the other in every iteration.
//
// Counters (bench/bound_ratio.h): ours_us and bound_us per batch, and ratio
// = bound / ours. Both sides wait on the disk's syncs, which dominate; set
// TMPDIR to measure on another file system.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/app_bench_support.h"
#include "bench/bound_ratio.h"
#include "ulvoxen_app/messaging/receipt_outbox.h"
#include "ulvoxen_app/messaging/saved_receipt.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::receipt_outbox_bench {

constexpr MessageTime kQueued{std::chrono::microseconds(1'766'000'000'000'000)};

class ReceiptBenchFolder {
public:
    ReceiptBenchFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-receipt-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        m_path = pattern;
    }
    ~ReceiptBenchFolder() { std::filesystem::remove_all(m_path); }
    std::string file(const char* name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

void BM_ReceiptEnqueueAndFlush(benchmark::State& state) {
    ReceiptBenchFolder folder;
    DatabaseService service(encryptedHistoryOptions(folder.file("history.db"), SecretBytes(Bytes(32, 5))));
    bench::runOnLoop(service.open());
    FeatureStore store(service);

    ReceiptOutboxCallbacks callbacks;
    callbacks.now = [] { return kQueued; };
    callbacks.accept = [](AckMessage) -> QCoro::Task<bool> { co_return true; };
    callbacks.reachable = [](const std::string&) { return true; };
    callbacks.send = [](AckMessage) -> QCoro::Task<bool> { co_return true; };
    callbacks.canQueueInternet = [](const std::string&) { return false; };
    ReceiptOutbox outbox(store, std::move(callbacks));

    const auto batch = static_cast<std::size_t>(state.range(0));
    const std::string nameSpace(FeatureStore::kPrivateReceiptsNamespace);
    std::int64_t round = 0;
    auto receipts = [&round, batch] {
        std::vector<AckMessage> acks;
        for (std::size_t index = 0; index < batch; ++index) {
            acks.push_back(AckMessage::create(AckType::delivered,
                                              "message-" + std::to_string(round) + "-" + std::to_string(index),
                                              "own-device", "peer-device", kQueued));
        }
        ++round;
        return acks;
    };
    bench::runAgainstBound(
        state,
        [&] {
            for (const auto& ack : receipts()) bench::runOnLoop(outbox.enqueue(ack));
            bench::runOnLoop(outbox.flush());
        },
        [&] {
            for (const auto& ack : receipts()) {
                bench::runOnLoop(store.put(nameSpace, receiptKey(ack), SavedReceipt{kQueued, ack}.write()));
            }
            bench::runOnLoop(store.clear(nameSpace));
        });
    bench::runOnLoop(outbox.close());
    bench::runOnLoop(service.closeAndWait());
}
BENCHMARK(BM_ReceiptEnqueueAndFlush)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::receipt_outbox_bench

int main(int argc, char** argv) { return ulvox::bench::runBenchmarks(argc, argv); }
