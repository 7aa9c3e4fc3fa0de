// Opening the conversation screen on a conversation of 10,000 stored
// messages of mixed kinds, to its list holding the newest 20: the screen's
// controller (the messages controller's open, its first keyset page, the
// screen's list model over it with its day headers and SOS folding) against
// the bare first page query of the history and a plain list model of 20
// empty rows, in the same run. Between two opens the screen is closed again,
// untimed. Counters from bound_ratio.h: ratio is the bound's time over the
// controller's, 1 when the screen adds nothing to the query.
//
// The frame itself (delegates, bubbles, the scene graph) is not measured
// here: Qt Quick stays out of the benchmarks.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QStandardItemModel>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/model/device.h"
#include "ulvoxen_app/screens/chat/chat_controller.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::chat_open_bench {

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr const char* kPeer = "9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d";
constexpr int kConversationSize = 10'000;

Bytes pageKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 7 + 1);
    return key;
}

// Mixed kinds: texts, every seventh a file, every fiftieth an SOS.
Message pageMessage(int index) {
    Message message;
    message.sent = index % 2 == 0;
    message.fromDeviceId = message.sent ? kMe : kPeer;
    message.toDeviceId = message.sent ? kPeer : kMe;
    message.fromDisplayName = "From";
    message.toDisplayName = "To";
    message.message = "Message number " + std::to_string(index) + ": on my way, meet at the north gate.";
    message.uniqueId = "page-" + std::to_string(index);
    message.dateTime = MessageTime(std::chrono::seconds(1'700'000'000 + index));
    message.status = MessageStatus::read;
    message.isRead = true;
    if (index % 7 == 3) {
        message.fileName = "survey-" + std::to_string(index) + ".pdf";
        message.fileSize = 48'000 + index;
    }
    if (index % 50 == 11) message.sos = true;
    return message;
}

struct PageInsertJob {
    MessageInsertContext context;

    void operator()(SqlDatabase& database) const {
        SqlTransaction transaction(database);
        for (int index = 0; index < kConversationSize; ++index) {
            MessageRows::insertInJob(database, pageMessage(index), context);
        }
        transaction.commit();
    }
};

class PageProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

class PageDigest final : public WebCryptoEncryptionService {
public:
    std::string generateMessageHash(const std::string& text) const override { return "digest of " + text; }
};

struct PageGraph {
    std::filesystem::path folder;
    std::shared_ptr<DatabaseService> database;
    AppServices services;
    std::shared_ptr<MessageRepository> repository;

    PageGraph() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-chat-open-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(pageKey())));
        bench::runOnLoop(database->open());
        MessageInsertContext context;
        context.createdAt = database->messageCreationTimestamp();
        bench::runOnLoop(database->run(PageInsertJob{context}));
        services.registerService<DatabaseService>(database);
        services.registerService<ErrorHandlerService>(std::make_shared<ErrorHandlerService>(services));
        services.registerService<LocalProfileSource>(std::make_shared<PageProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<PageDigest>());
        repository = services.registerService<MessageRepository>(std::make_shared<MessageRepository>(services));
    }
    ~PageGraph() {
        bench::runOnLoop([](SharedResult<void> reset) -> QCoro::Task<void> { co_await reset; }(services.reset()));
        bench::runOnLoop(database->closeAndWait());
        std::filesystem::remove_all(folder);
    }
};

std::unique_ptr<PageGraph>& pageSlot() {
    static std::unique_ptr<PageGraph> instance;
    return instance;
}

PageGraph& pageGraph() {
    auto& slot = pageSlot();
    if (!slot) slot = std::make_unique<PageGraph>();
    return *slot;
}

// The screen opened on the peer, until its list holds the newest page.
std::unique_ptr<ChatController> openScreen(const std::shared_ptr<MessagesController>& messages) {
    Device device;
    device.id = kPeer;
    device.username = "Peer";
    ChatPorts ports;
    ports.localDeviceId = [] { return std::string(kMe); };
    ports.hasConversationConsent = [](const std::string&) { return true; };
    ports.routeCurrent = [] { return true; };
    auto chat = std::make_unique<ChatController>(messages, device, std::move(ports),
                                                 lookupAppLocalizations(LocaleCode::parse(u"en")));
    chat->start();
    while (chat->pendingWork() > 0 || chat->list().rowCount() < MessageRepository::kChatPageSize) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
    return chat;
}

void BM_ChatOpen_ScreenAgainstFirstPageQuery(benchmark::State& state) {
    auto& graph = pageGraph();
    const auto messages = std::make_shared<MessagesController>(graph.services);
    const auto pageSize = MessageRepository::kChatPageSize;
    MessageHistory history(*graph.database);
    {
        const auto bare = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, std::nullopt)).messages;
        const auto chat = openScreen(messages);
        if (chat->list().rowCount() != static_cast<int>(bare.size()) ||
            chat->list().messageAt(0).uniqueId != bare.front().uniqueId) {
            state.SkipWithError("the screen and the query list different rows");
            return;
        }
    }
    std::unique_ptr<ChatController> open;
    auto setup = [&](bool) { open.reset(); };
    auto throughScreen = [&] { open = openScreen(messages); };
    auto bareQuery = [&] {
        auto page = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, std::nullopt));
        QStandardItemModel rows;
        for (std::size_t row = 0; row < page.messages.size(); ++row) rows.appendRow(new QStandardItem());
        benchmark::DoNotOptimize(rows.rowCount());
    };
    bench::runAgainstBoundWithSetup(state, setup, throughScreen, bareQuery);
    open.reset();
    bench::runOnLoop(messages->onClose());
}
BENCHMARK(BM_ChatOpen_ScreenAgainstFirstPageQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::chat_open_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::chat_open_bench::pageSlot().reset(); });
}
