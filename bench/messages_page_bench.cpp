// The 100th page of a 10,000-message conversation loaded through the
// messages controller (the repository's keyset query, placing the rows, one
// insert into the list model) against the bare keyset page query of the
// history from the same cursor, in the same run.
//
// Before each side the controller is opened on the conversation and paged
// to its 99th page, untimed. Both sides read the same rows (checked before
// timing). Counters from bound_ratio.h: ratio is the bare query's time over
// the controller's, so 1 means the controller adds nothing to the query.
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
#include "conversation_page_graph.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/transport_service/ports/private_messaging_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

// A named namespace: the jobs become members of coroutine frames defined in
// a header, which wants types with linkage.
namespace ulvox::messages_page_bench {

using bench::kMe;
using bench::kPeer;
using bench::PageGraph;
constexpr int kPageNumber = 100;


std::unique_ptr<PageGraph>& pageSlot() {
    static std::unique_ptr<PageGraph> instance;
    return instance;
}

PageGraph& pageGraph() {
    auto& slot = pageSlot();
    if (!slot) slot = std::make_unique<PageGraph>("ulvoxen-messages-page", false);
    return *slot;
}

std::vector<std::string> pageIds(const std::vector<Message>& messages) {
    std::vector<std::string> ids;
    for (const auto& message : messages) ids.push_back(message.uniqueId);
    return ids;
}

// The controller opened on the conversation with its first 99 pages listed.
void pagedTo99(MessagesController& controller) {
    bench::runOnLoop(controller.openChatWith(kPeer));
    for (int page = 1; page < kPageNumber - 1; ++page) bench::runOnLoop(controller.loadMoreMessages());
}

void BM_HundredthPage_ControllerAgainstKeysetQuery(benchmark::State& state) {
    auto& graph = pageGraph();
    MessagesController controller(graph.services);
    const auto pageSize = MessageRepository::kChatPageSize;
    MessageHistory history(*graph.database);
    std::optional<MessagePageCursor> cursor;
    for (int page = 1; page < kPageNumber; ++page) {
        cursor = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor)).last;
    }
    const auto bare = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor)).messages;
    pagedTo99(controller);
    bench::runOnLoop(controller.loadMoreMessages());
    const auto& rows = controller.messages().rows();
    const std::vector<Message> last(rows.end() - pageSize, rows.end());
    if (rows.size() != static_cast<std::size_t>(kPageNumber * pageSize) || pageIds(last) != pageIds(bare)) {
        state.SkipWithError("the controller and the query read different rows");
        return;
    }
    auto setup = [&](bool controllerNext) {
        if (controllerNext) pagedTo99(controller);
    };
    auto throughController = [&] { bench::runOnLoop(controller.loadMoreMessages()); };
    auto bareQuery = [&] {
        auto page = bench::runOnLoop(history.getMessagesBefore(kMe, kPeer, pageSize, cursor));
        benchmark::DoNotOptimize(page.messages.data());
    };
    bench::runAgainstBoundWithSetup(state, setup, throughController, bareQuery);
    bench::runOnLoop(controller.onClose());
}
BENCHMARK(BM_HundredthPage_ControllerAgainstKeysetQuery)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace ulvox::messages_page_bench

// The history holds a storage worker (a thread): release it while the
// application that runs its event loop still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::messages_page_bench::pageSlot().reset(); });
}
