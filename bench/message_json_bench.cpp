// The message record's JSON form against its bound. Each iteration takes a
// typical private text message from its JSON text to the record and back
// to text (parse, Message::fromJson, Message::toJson, compact text), and
// nlohmann::json parses and dumps the same text: no reader of the record
// can do less than that. ratio = bound / ours (1: at the bound).
// BM_MessageRecordWithoutText times the record's own share: fromJson and
// toJson on values, without the JSON text.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

#include "bound_ratio.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message.h"

namespace {

using namespace ulvox;

// A delivered reply with a translation request, as a peer sends it.
std::string typicalMessageText() {
    Message message;
    message.sent = false;
    message.toDeviceId = std::string(64, 'b');
    message.toDisplayName = "Bob";
    message.fromDeviceId = std::string(64, 'a');
    message.fromDisplayName = "Ann Lee";
    message.message = "Are you coming to the market tomorrow? We could meet at the fountain at ten.";
    message.replyTo = std::string(64, 'c');
    message.requestedTranslation = TranslationRequest{"en", "de", 20'240'501};
    message.dateTime = MessageTime(std::chrono::microseconds(1'714'566'645'123'456));
    message.isDelivered = true;
    message.status = MessageStatus::delivered;
    message.uniqueId = std::string(64, 'd');
    message.deliveredAt = message.dateTime + std::chrono::seconds(2);
    message.normalize();
    return toJsonText(message.toJson());
}

void BM_MessageJsonAgainstNlohmann(benchmark::State& state) {
    const std::string text = typicalMessageText();
    std::size_t oursLength = 0;
    std::size_t boundLength = 0;
    bench::runAgainstBound(
        state,
        [&] {
            const Message message = Message::fromJson(parseJson(text));
            const std::string written = toJsonText(message.toJson());
            oursLength = written.size();
            benchmark::DoNotOptimize(written.data());
        },
        [&] {
            const std::string written = nlohmann::json::parse(text).dump();
            boundLength = written.size();
            benchmark::DoNotOptimize(written.data());
        },
        8);
    // Both wrote the whole message back.
    if (oursLength != text.size() || boundLength != text.size()) std::abort();
    state.counters["ours_per_s"] = 1e6 / state.counters["ours_us"];
    state.counters["bound_per_s"] = 1e6 / state.counters["bound_us"];
}

BENCHMARK(BM_MessageJsonAgainstNlohmann);

// The record's own share of the trip above: fromJson and toJson on values
// parsed once, without the JSON text on either side.
void BM_MessageRecordWithoutText(benchmark::State& state) {
    const Value parsed = parseJson(typicalMessageText());
    for (auto _ : state) {
        const Value written = Message::fromJson(parsed).toJson();
        benchmark::DoNotOptimize(&written);
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MessageRecordWithoutText);

}  // namespace
