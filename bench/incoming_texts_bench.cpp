// Incoming private texts per second through the message service's
// authenticated receive entry against the bare store of the same text.
//
// ours: PrivateMessageService::onReceiveApplication with a new chat envelope
// from a contact (tracked incoming work, the peer's file-history operation,
// the envelope and metadata checks, the delivery mark, the look-up of the
// unique id, the save through the repository, the read-back and the
// announcement; acknowledgements inert). bound: MessageRepository::
// saveMessage of the same message as the receive stores it. Both write into
// one encrypted history on its storage worker. Counters from bound_ratio.h
// (ratio is bound / ours, 1 at the bound), and texts_per_second for ours.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::incoming_bench {

constexpr const char* kMe = "3b1f0e9d8c7a6b5f4e3d2c1b0a9f8e7d";
constexpr const char* kPeer = "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b";

Bytes incomingKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 3);
    return key;
}

class BenchProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

Message incomingText(const std::string& uniqueId) {
    Message message;
    message.sent = true;
    message.fromDeviceId = kPeer;
    message.toDeviceId = kMe;
    message.fromDisplayName = "Peer";
    message.toDisplayName = "Me";
    message.message = "Meet at the water point at nine; bring the blue bag.";
    message.uniqueId = uniqueId;
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000));
    return message;
}

QCoro::Task<void> incomingReset(AppServices& services) {
    auto resetting = services.reset();
    co_await resetting;
}

struct IncomingHistory {
    std::filesystem::path folder;
    SystemTimerFactory timers;
    std::shared_ptr<DatabaseService> database;
    std::unique_ptr<AppServices> services = std::make_unique<AppServices>();
    std::shared_ptr<MessageRepository> repository;
    std::shared_ptr<PrivateMessageService> service;

    IncomingHistory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-incoming-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(incomingKey())));
        bench::runOnLoop(database->open());
        services->registerService<DatabaseService>(database);
        services->registerService<LocalProfileSource>(std::make_shared<BenchProfile>());
        services->registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        repository = services->registerService(std::make_shared<MessageRepository>(*services));
        PrivateMessageCollaborators dependencies;
        dependencies.repository = repository;
        service = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.ownDeviceId = [] { return std::string(kMe); };
        service->bindTexts(std::move(texts));
        service->onInit();
    }
    ~IncomingHistory() {
        bench::runOnLoop(service->onClose());
        service.reset();
        bench::runOnLoop(incomingReset(*services));
        repository.reset();
        services.reset();
        bench::runOnLoop(database->closeAndWait());
        database.reset();
        std::filesystem::remove_all(folder);
    }
};

std::unique_ptr<IncomingHistory>& incomingSlot() {
    static std::unique_ptr<IncomingHistory> instance;
    return instance;
}

void BM_IncomingTexts_ReceiveAgainstSave(benchmark::State& state) {
    if (!incomingSlot()) incomingSlot() = std::make_unique<IncomingHistory>();
    auto& history = *incomingSlot();
    std::int64_t next = 0;
    auto ours = [&] {
        const auto message = incomingText("in-" + std::to_string(next++));
        const Value envelope(ValueMap{{Value("type"), Value("chat")}, {Value("payload"), message.toJson()}});
        bench::runOnLoop(history.service->onReceiveApplication(kPeer, envelope));
    };
    auto bound = [&] {
        auto message = incomingText("raw-" + std::to_string(next++));
        message.sent = false;
        message.status = MessageStatus::delivered;
        message.isDelivered = true;
        message.deliveredAt = message.dateTime;
        const auto row = bench::runOnLoop(history.repository->saveMessage(message));
        benchmark::DoNotOptimize(row);
    };
    // Both sides must store what they are given.
    ours();
    bound();
    const auto received = bench::runOnLoop(history.repository->getMessageByUniqueId("in-0"));
    const auto saved = bench::runOnLoop(history.repository->getMessageByUniqueId("raw-1"));
    if (!received || received->status != MessageStatus::delivered || !saved) {
        state.SkipWithError("a text was not stored");
        return;
    }
    bench::runAgainstBound(state, ours, bound);
    state.counters["texts_per_second"] =
        state.counters["ours_us"] > 0 ? 1e6 / static_cast<double>(state.counters["ours_us"]) : 0.0;
}
BENCHMARK(BM_IncomingTexts_ReceiveAgainstSave)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::incoming_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::incoming_bench::incomingSlot().reset(); });
}
