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
#include "conversation_page_graph.h"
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

using bench::kMe;
using bench::kPeer;
using bench::PageGraph;

std::unique_ptr<PageGraph>& pageSlot() {
    static std::unique_ptr<PageGraph> instance;
    return instance;
}

PageGraph& pageGraph() {
    auto& slot = pageSlot();
    if (!slot) slot = std::make_unique<PageGraph>("ulvoxen-chat-open", true);
    return *slot;
}

// The peer, with consent, on a current route; every other answer the safe
// one.
class BenchContact final : public ChatContactFacts {
public:
    std::string localDeviceId() const override { return kMe; }
    bool hasConversationConsent(const std::string&) const override { return true; }
};
class BenchRoute final : public ChatRoutePort {
public:
    bool routeCurrent() const override { return true; }
};

// The screen opened on the peer, until its list holds the newest page.
std::unique_ptr<ChatController> openScreen(const std::shared_ptr<MessagesController>& messages) {
    Device device;
    device.id = kPeer;
    device.username = "Peer";
    ChatPorts ports;
    ports.contact = std::make_shared<BenchContact>();
    ports.route = std::make_shared<BenchRoute>();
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
