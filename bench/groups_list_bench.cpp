// The private groups list's build for 32 groups of 5,000 messages each
// against one pass over the same messages and a std::sort of 32 records.
//
// ours: groupListRows over the engine's records: every message asked of the
// community policy, unread counted, the last shown message's time and
// preview, the last stored message's time label, the member or inactive
// line, and the list's sort (invitations, last shown time, name).
// bound: one pass over every message reading its "time", "author" and
// "read" (the unread count and the latest time of each group), then the 32
// records (invitation, time, name) copied and sorted by the same keys.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "bound_ratio.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/groups/groups_list.h"

namespace ulvox::groups_list_bench {

constexpr int kGroups = 32;
constexpr int kMessages = 5000;

std::vector<std::shared_ptr<const PrivateGroup>> makeGroups() {
    std::vector<std::shared_ptr<const PrivateGroup>> groups;
    for (int g = 0; g < kGroups; ++g) {
        const std::string id = "group-" + std::to_string(g * 613 % 1000);
        const std::string manifest = R"({"id":")" + id + R"(","name":"Group )" + std::to_string(g) +
                                     R"(","owner":"o","epoch":1,"members":[{"id":"o","name":"Olga"}]})";
        auto group = std::make_shared<PrivateGroup>(manifest, "sig");
        group->accepted = g % 5 != 0;
        for (int m = 0; m < kMessages; ++m) {
            ValueMap message;
            message.append(Value("id"), Value("m-" + std::to_string(m)));
            message.append(Value("author"), Value(m % 3 == 0 ? std::string("me") : std::string("peer")));
            message.append(Value("time"), Value(std::int64_t{1700000000000} + (g * 7 + m) * 1000));
            message.append(Value("text"), Value(std::string("hello there")));
            message.append(Value("express"), Value::null());
            message.append(Value("read"), Value(m % 2 == 0));
            group->messages.push_back(std::make_shared<const ValueMap>(std::move(message)));
        }
        groups.push_back(std::move(group));
    }
    return groups;
}

struct Record {
    bool invitation;
    std::int64_t time;
    QString name;
    int unread;
};

void BM_GroupsListBuild(benchmark::State& state) {
    GroupListInputs inputs;
    inputs.groups = makeGroups();
    inputs.localId = "me";
    inputs.shows = [](const std::string&, const std::string&) { return true; };
    inputs.permitted = [](const PrivateGroup&) { return true; };
    inputs.nowMs = 1700000000000;
    inputs.zone = QTimeZone::utc();
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(QStringLiteral("en")));
    std::size_t rows = 0;
    bench::runAgainstBound(
        state,
        [&] {
            const auto built = groupListRows(inputs, texts);
            rows = built.size();
            benchmark::DoNotOptimize(built.data());
        },
        [&] {
            std::vector<Record> records;
            records.reserve(inputs.groups.size());
            for (const auto& group : inputs.groups) {
                Record record{!group->accepted && !group->declined, 0, QString::fromStdString(group->name()), 0};
                for (const GroupEntryMap& message : group->messages) {
                    const Value* time = message->find("time");
                    if (time != nullptr && time->isInteger()) record.time = time->asInteger();
                    const Value* read = message->find("read");
                    const Value* author = message->find("author");
                    if (!(read != nullptr && read->isBool() && read->asBool()) && author != nullptr &&
                        author->isText() && author->asText() != "me") {
                        ++record.unread;
                    }
                }
                records.push_back(std::move(record));
            }
            std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
                if (a.invitation != b.invitation) return a.invitation;
                if (a.time != b.time) return a.time > b.time;
                return QString::compare(a.name, b.name, Qt::CaseSensitive) < 0;
            });
            benchmark::DoNotOptimize(records.data());
        });
    state.counters["groups"] = static_cast<double>(rows);
}

BENCHMARK(BM_GroupsListBuild)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace ulvox::groups_list_bench
