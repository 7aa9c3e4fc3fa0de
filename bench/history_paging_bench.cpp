// The keyset page of a conversation against the offset page, both read the
// way the application reads them (MessageHistory: the keyset page at once on
// the loop thread while the history is idle, the offset page a job on the
// storage worker; rows mapped to Message records), at the 100th page of a
// 10,000-message conversation in a history of 20,000. Arg: the page size
// (20, the message list's, puts the 100th page at offset 1980; 100 puts it
// at the conversation's end, offset 9900).
//
// ours: getMessagesBefore from the 99th page's cursor; bound: getMessagesForChat
// at the same offset, which steps past every row before the page. Both read
// the same rows (checked before timing). Counters from bound_ratio.h: ratio
// is offset time / keyset time, so above 1 the keyset page is faster.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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
namespace ulvox::history_paging_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr const char* kPeer = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
constexpr int kConversationSize = 10'000;
constexpr int kPageNumber = 100;

Bytes pagingKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 5 + 3);
    return key;
}

Message pagingMessage(int index) {
    Message message;
    const bool conversation = index % 2 == 0;
    message.sent = index % 4 == 0;
    message.fromDeviceId = message.sent ? kMe : (conversation ? kPeer : "other-" + std::to_string(index % 97));
    message.toDeviceId = message.sent ? kPeer : kMe;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.uniqueId = "paging-" + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = MessageStatus::delivered;
    return message;
}

struct PagingInsertJob {
    MessageInsertContext context;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < 2 * kConversationSize; ++index) {
            MessageRows::insertInJob(database, pagingMessage(index), context);
        }
        transaction.commit();
    }
};

struct PagingHistory {
    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> service;

    PagingHistory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-paging-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(pagingKey())));
        bench::runOnLoop(service->open());
        MessageInsertContext context;
        context.createdAt = service->messageCreationTimestamp();
        bench::runOnLoop(service->run(PagingInsertJob{context}));
    }
    ~PagingHistory() {
        service.reset();
        std::filesystem::remove_all(folder);
    }
};

std::unique_ptr<PagingHistory>& pagingSlot() {
    static std::unique_ptr<PagingHistory> instance;
    return instance;
}

DatabaseService& pagingService() {
    auto& slot = pagingSlot();
    if (!slot) slot = std::make_unique<PagingHistory>();
    return *slot->service;
}

std::vector<std::string> pagingIds(const std::vector<Message>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) ids.push_back(message.uniqueId);
    return ids;
}

void BM_HundredthPage_KeysetAgainstOffset(benchmark::State& state) {
    const auto pageSize = state.range(0);
    MessageHistory history(pagingService());
    std::optional<MessagePageCursor> cursor;
    for (int page = 1; page < kPageNumber; ++page) {
        cursor = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor)).last;
    }
    const std::int64_t offset = (kPageNumber - 1) * pageSize;
    const auto keysetRows = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor)).messages;
    const auto offsetRows = bench::runOnLoop(history.getMessagesForChat(kMe, kPeer, pageSize, offset));
    if (keysetRows.size() != static_cast<std::size_t>(pageSize) || pagingIds(keysetRows) != pagingIds(offsetRows)) {
        state.SkipWithError("the two forms read different rows");
        return;
    }
    auto keyset = [&] {
        auto page = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor));
        benchmark::DoNotOptimize(page.messages.data());
    };
    auto offsetPage = [&] {
        auto page = bench::runOnLoop(history.getMessagesForChat(kMe, kPeer, pageSize, offset));
        benchmark::DoNotOptimize(page.data());
    };
    bench::runAgainstBound(state, keyset, offsetPage);
    state.counters["offset"] = static_cast<double>(offset);
}
BENCHMARK(BM_HundredthPage_KeysetAgainstOffset)->Arg(20)->Arg(100)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::history_paging_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::history_paging_bench::pagingSlot().reset(); });
}
