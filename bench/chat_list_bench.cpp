// The conversation screen's list when a message arrives: one new newest
// message put at the head of the messages controller's list model, through
// the screen's ChatListModel (community filter, SOS folding, the day header
// of the row below it), with 10,000 rows loaded against the same with 20
// rows loaded, in the same run. Between two arrivals the row is removed
// again, untimed. Counters from bound_ratio.h: ratio is the 20-row time over
// the 10,000-row time, 1 when the loaded rows cost nothing.
//
// BM_ChatListMemory reports the heap bytes the two models hold per 1,000
// loaded rows of plain texts (mallinfo2 before and after loading 10,000).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bound_ratio.h"
#include "ulvoxen_app/screens/chat/chat_list_model.h"
#include "ulvoxen_app/screens/messages/message_list_model.h"

namespace ulvox::chat_list_bench {

constexpr const char* kMe = "device-me";
constexpr const char* kPeer = "device-peer";

// Newest first, one a minute; every fiftieth an SOS, every seventh a file.
std::vector<Message> rows(int count) {
    std::vector<Message> messages;
    messages.reserve(static_cast<std::size_t>(count));
    for (int i = count - 1; i >= 0; --i) {
        Message message;
        message.uniqueId = "m" + std::to_string(i);
        message.sent = i % 2 == 1;
        message.fromDeviceId = message.sent ? kMe : kPeer;
        message.toDeviceId = message.sent ? kPeer : kMe;
        message.message = "message number " + std::to_string(i) + " of the conversation";
        message.status = MessageStatus::delivered;
        message.sos = i % 50 == 0;
        if (i % 7 == 0) {
            message.messageType = MessageType::file;
            message.fileName = "photo-" + std::to_string(i) + ".jpg";
            message.fileSize = 120000;
        }
        message.dateTime = MessageTime(std::chrono::seconds(1'704'067'200 + i * 60));
        messages.push_back(std::move(message));
    }
    return messages;
}

struct Loaded {
    explicit Loaded(int count) {
        list.setShows([](const Message& message) { return message.message != std::string("hidden"); });
        list.setMessages(&source);
        source.reset(rows(count));
    }
    MessageListModel source;
    ChatListModel list;
};

Message arrival(int i) {
    Message message;
    message.uniqueId = "new" + std::to_string(i);
    message.fromDeviceId = kPeer;
    message.toDeviceId = kMe;
    message.message = "a new message";
    message.status = MessageStatus::delivered;
    message.dateTime = MessageTime(std::chrono::seconds(1'900'000'000 + i));
    return message;
}

void BM_ChatListArrival(benchmark::State& state) {
    Loaded many(10000);
    Loaded few(20);
    int next = 0;
    const auto removeArrived = [](Loaded& loaded) {
        if (loaded.source.size() > 0 && loaded.source.at(0).uniqueId.rfind("new", 0) == 0) {
            loaded.source.removeWhere([](const Message& message) { return message.uniqueId.rfind("new", 0) == 0; });
        }
    };
    bench::runAgainstBoundWithSetup(
        state, [&](bool ours) { removeArrived(ours ? many : few); },
        [&] {
            many.source.insert(0, {arrival(++next)});
            benchmark::DoNotOptimize(many.list.rowCount());
        },
        [&] {
            few.source.insert(0, {arrival(++next)});
            benchmark::DoNotOptimize(few.list.rowCount());
        });
}
BENCHMARK(BM_ChatListArrival)->Unit(benchmark::kMicrosecond);

// The same arrival into the messages controller's list model alone (no
// screen list over it), 10,000 rows against 20: how much of the above is
// the source model's own.
void BM_MessageListArrival(benchmark::State& state) {
    MessageListModel many;
    many.reset(rows(10000));
    MessageListModel few;
    few.reset(rows(20));
    int next = 0;
    const auto removeArrived = [](MessageListModel& model) {
        if (model.size() > 0 && model.at(0).uniqueId.rfind("new", 0) == 0) {
            model.removeWhere([](const Message& message) { return message.uniqueId.rfind("new", 0) == 0; });
        }
    };
    bench::runAgainstBoundWithSetup(
        state, [&](bool ours) { removeArrived(ours ? many : few); },
        [&] { many.insert(0, {arrival(++next)}); }, [&] { few.insert(0, {arrival(++next)}); });
}
BENCHMARK(BM_MessageListArrival)->Unit(benchmark::kMicrosecond);

void BM_ChatListMemory(benchmark::State& state) {
    for (auto _ : state) {
        const auto before = mallinfo2().uordblks;
        auto loaded = std::make_unique<Loaded>(10000);
        const auto after = mallinfo2().uordblks;
        benchmark::DoNotOptimize(loaded->list.rowCount());
        state.counters["bytes_per_1000_rows"] = static_cast<double>(after - before) / 10.0;
    }
}
BENCHMARK(BM_ChatListMemory)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace ulvox::chat_list_bench
