// The conversation list's build for 10,000 people and 1,000 groups against a
// plain std::sort of the same 11,000 records.
//
// ours: gatherConversationEntries over the snapshot: one entry per person
// and joined group (sanitised and lower-cased names, the activity of each
// person looked up, the latest message time of each group), the search
// filter and the list's sort (activity, lower-cased name, identifier).
// Argument 0: no search; 1: one search keystroke ("a"), the build a typed
// character causes. Both with the names cache warm, as the list keeps it
// between builds.
// bound: the same 11,000 prepared records (activity, lower-cased name,
// identifier) copied and sorted by the same three keys, nothing else.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "bound_ratio.h"
#include "ulvoxen_app/screens/people/conversation_entries.h"

namespace ulvox::conversation_bench {

constexpr int kPeople = 10000;
constexpr int kGroups = 1000;

struct Record {
    std::int64_t activity;
    QString folded;
    std::string id;
};

ConversationSources makeSources() {
    ConversationSources sources;
    sources.conversationDevices.reserve(kPeople);
    for (int i = 0; i < kPeople; ++i) {
        Device device;
        device.id = "device-" + std::to_string(100000 + i * 7919 % 100000);
        device.username = "Person " + std::to_string(i * 31 % kPeople) + (i % 3 == 0 ? " Alba" : " Brook");
        if (i % 4 != 0) sources.lastActivity[device.id] = 1700000000000 + (i * 104729) % 5000000;
        sources.conversationDevices.push_back(std::move(device));
    }
    for (int g = 0; g < kGroups; ++g) {
        ConversationGroup group;
        group.id = "group-" + std::to_string(g * 613 % 100000);
        group.name = "Group " + std::to_string(g) + (g % 2 == 0 ? " team" : " circle");
        group.accepted = true;
        for (int m = 0; m < 3; ++m) {
            group.visibleMessages.push_back(
                {QStringLiteral("hello"), 1700000000000 + (g * 7 + m) * 1000, "peer", true, std::nullopt});
        }
        sources.groups.push_back(std::move(group));
    }
    return sources;
}

std::vector<Record> boundRecords(const ConversationSources& sources) {
    std::vector<Record> records;
    for (const auto& entry : gatherConversationEntries(sources)) {
        records.push_back({entry.activity, entry.folded, entry.id()});
    }
    return records;
}

void BM_ConversationListBuild(benchmark::State& state) {
    ConversationSources sources = makeSources();
    const std::vector<Record> records = boundRecords(sources);
    if (records.size() != static_cast<std::size_t>(kPeople + kGroups)) {
        state.SkipWithError("the snapshot does not hold 11,000 rows");
        return;
    }
    if (state.range(0) == 1) sources.search = QStringLiteral("a");
    std::size_t shown = 0;
    ConversationNameCache names;
    gatherConversationEntries(sources, &names);
    bench::runAgainstBound(
        state,
        [&] {
            const auto entries = gatherConversationEntries(sources, &names);
            shown = entries.size();
            benchmark::DoNotOptimize(entries.data());
        },
        [&] {
            std::vector<Record> copy = records;
            std::sort(copy.begin(), copy.end(), [](const Record& a, const Record& b) {
                if (a.activity != b.activity) return a.activity > b.activity;
                const int names = QString::compare(a.folded, b.folded, Qt::CaseSensitive);
                if (names != 0) return names < 0;
                return a.id < b.id;
            });
            benchmark::DoNotOptimize(copy.data());
        });
    state.counters["rows"] = static_cast<double>(records.size());
    state.counters["shown"] = static_cast<double>(shown);
}

BENCHMARK(BM_ConversationListBuild)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace ulvox::conversation_bench
