// The history's lookups that run outside a page, in a history of 100,000
// messages, read the way the application reads them (a job on the storage
// worker, rows mapped to Message records): the attachment paths the orphan
// cleanup keeps, the pending private texts resent to a peer on resume, the
// pending private files, the queued count the send path checks against its
// cap, and the latest received time of a peer.
//
// bound: one message read by its unique id (an indexed lookup) through the
// same worker; ratio = bound time / our time, from alternating runs in one
// process. Each lookup should stay within a few milliseconds however long
// the history grows: the counters give our time in microseconds and the rows
// it returned.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::history_lookups_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr int kMessages = 100'000;
constexpr int kPeers = 50;

Bytes lookupsKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
    return key;
}

std::string peerOf(int index) { return "peer-" + std::to_string(index % kPeers); }

// A third written by this device; one message in a hundred a file; about
// a hundred of this device's texts and thirty of its files not yet
// delivered, spread over the peers.
Message lookupsMessage(int index) {
    Message message;
    message.sent = index % 3 == 0;
    message.fromDeviceId = message.sent ? kMe : peerOf(index);
    message.toDeviceId = message.sent ? peerOf(index) : kMe;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.uniqueId = "lookup-" + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    if (index % 100 == 1) {
        message.messageType = MessageType::file;
        message.fileName = "photo-" + std::to_string(index) + ".jpg";
        message.filePath = "/attachments/photo-" + std::to_string(index) + ".jpg";
        message.fileSize = 40'000;
    } else {
        message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    }
    const bool pending = message.sent && (index % 897 == 0 || index % 3000 == 201);
    message.status = pending ? MessageStatus::sent : MessageStatus::delivered;
    message.isDelivered = !pending;
    return message;
}

struct LookupsInsertJob {
    MessageInsertContext context;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kMessages; ++index) {
            MessageInsertContext row = context;
            // Creation times in the order of the messages, as a device
            // storing them one by one would have written them.
            row.createdAt = encodeMessageTimestamp(MessageTime(std::chrono::seconds(1'700'000'000 + index)));
            MessageRows::insertInJob(database, lookupsMessage(index), row);
        }
        transaction.commit();
    }
};

struct LookupsHistory {
    bench::TempFolder folder;
    std::unique_ptr<DatabaseService> service;

    LookupsHistory() {
        service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(folder.file("history.db"), SecretBytes(lookupsKey())));
        bench::runOnLoop(service->open());
        MessageInsertContext context;
        context.createdAt = service->messageCreationTimestamp();
        bench::runOnLoop(service->run(LookupsInsertJob{context}));
    }
};

std::unique_ptr<LookupsHistory>& lookupsSlot() {
    static std::unique_ptr<LookupsHistory> instance;
    return instance;
}

DatabaseService& lookupsService() {
    auto& slot = lookupsSlot();
    if (!slot) slot = std::make_unique<LookupsHistory>();
    return *slot->service;
}

// Runs the lookup against one indexed read of a message by its unique id;
// `rows` answers how many rows or paths the lookup returned.
void runLookup(benchmark::State& state, const std::function<std::size_t()>& lookup) {
    MessageRows rows(lookupsService());
    const std::size_t found = lookup();
    auto bound = [&] {
        auto message = bench::runOnLoop(rows.readMessageByUniqueId("lookup-54321"));
        benchmark::DoNotOptimize(message);
    };
    bench::runAgainstBound(state, [&] { benchmark::DoNotOptimize(lookup()); }, bound);
    state.counters["rows"] = static_cast<double>(found);
}

void BM_AttachmentPaths(benchmark::State& state) {
    MessageHistory history(lookupsService());
    runLookup(state, [&] { return bench::runOnLoop(history.attachmentPaths()).size(); });
}
BENCHMARK(BM_AttachmentPaths)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingPrivateMessages(benchmark::State& state) {
    MessageHistory history(lookupsService());
    runLookup(state, [&] { return bench::runOnLoop(history.pendingPrivateMessages(kMe)).size(); });
}
BENCHMARK(BM_PendingPrivateMessages)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingMessagesToOnePeer(benchmark::State& state) {
    MessageRows rows(lookupsService());
    runLookup(state, [&] { return bench::runOnLoop(rows.getPendingMessages(kMe, peerOf(0))).size(); });
}
BENCHMARK(BM_PendingMessagesToOnePeer)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PendingPrivateFiles(benchmark::State& state) {
    MessageRows rows(lookupsService());
    runLookup(state, [&] { return bench::runOnLoop(rows.pendingPrivateFiles(kMe, std::nullopt)).size(); });
}
BENCHMARK(BM_PendingPrivateFiles)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_QueuedMessageCount(benchmark::State& state) {
    MessageRows rows(lookupsService());
    runLookup(state, [&] { return static_cast<std::size_t>(bench::runOnLoop(rows.queuedMessageCount(kMe, peerOf(0)))); });
}
BENCHMARK(BM_QueuedMessageCount)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_LatestReceivedAt(benchmark::State& state) {
    MessageHistory history(lookupsService());
    runLookup(state, [&] { return bench::runOnLoop(history.latestReceivedAt(peerOf(7))).has_value() ? 1u : 0u; });
}
BENCHMARK(BM_LatestReceivedAt)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::history_lookups_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::history_lookups_bench::lookupsSlot().reset(); });
}
