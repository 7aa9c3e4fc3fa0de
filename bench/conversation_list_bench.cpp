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
//
// A second benchmark reads the list's rows from the history: 1,000 private
// conversations over 10,000 and 100,000 messages (both directions, the
// newest few of each unread, half of the partners with a stored profile).
// ours: MessageRepository::getConversationPartners as the list's load calls
// it (a job on the storage worker awaited from the event loop), the rows
// then turned into the list's summaries (KnownDeviceSummaries::of).
// bound: the 1,000 shown rows alone, each read by its primary key on a
// second keyed connection to the same file with every column the list shows
// copied out, then sorted by last activity and partner: what the list needs
// whatever the history's size. Both read the same partners in the same order
// (checked before timing).
//
// A third follows one stored text to the screen: the conversation list's
// controller over 1,000 people (each with a preview, an unread count and a
// verbose time from the dates controller), one person's text arriving (its
// activity now the newest and a new preview) before each build.
// ours, argument 0: the controller's whole build after that text
// (ConversationListController::rebuildNow: the snapshot read, the entries
// gathered, the rows made and handed to the model), what every stored text
// cost before the rows had a path of their own; argument 1: the row path a
// stored text takes now (the devices controller names the partner:
// schedulePartners, then updatePartnersNow: that partner's snapshot read,
// its entry and row made, the row put in its place).
// bound: that one row made (its time worded, its preview) and moved to the
// head of 1,000 kept rows: what one text changes on the screen.
// Both end with the same row at the head (checked before timing).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "partner_history_fill.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/conversation_entries.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"
#include "ulvoxen_app/storage/history/conversation_partners.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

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

// --- the list's rows from the history ---------------------------------------

constexpr const char* kMe = "4f1c2a9e0b7d4c3a8e6f5b2d1c0a9f8e";
constexpr int kConversations = 1000;

Bytes historyKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 13 + 3);
    return key;
}

// Every partner's conversation, the newest three received texts unread.
bench::PartnerHistoryShape listShape(int messages) {
    return {kMe, messages, kConversations, 10000, "list-", 3};
}

QCoro::Task<void> resetServices(AppServices& services) {
    auto resetting = services.reset();
    co_await resetting;
}

struct ListHistory {
    std::filesystem::path folder;
    std::shared_ptr<DatabaseService> service;
    std::unique_ptr<AppServices> services = std::make_unique<AppServices>();
    std::shared_ptr<MessageRepository> repository;

    explicit ListHistory(int messages) {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-list-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        service = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(historyKey())));
        bench::runOnLoop(service->open());
        MessageInsertContext context;
        context.createdAt = service->messageCreationTimestamp();
        bench::runOnLoop(service->run([context, messages](SqlDatabase& database) {
            bench::fillPartnerHistory(database, context, listShape(messages));
        }));
        services->registerService<DatabaseService>(service);
        repository = std::make_shared<MessageRepository>(*services);
        services->registerService<MessageRepository>(repository);
    }
    ~ListHistory() {
        bench::runOnLoop(resetServices(*services));
        repository.reset();
        services.reset();
        service.reset();
        std::filesystem::remove_all(folder);
    }
};

std::map<int, std::unique_ptr<ListHistory>>& historySlots() {
    static std::map<int, std::unique_ptr<ListHistory>> instances;
    return instances;
}

ListHistory& listHistory(int messages) {
    auto& slot = historySlots()[messages];
    if (!slot) slot = std::make_unique<ListHistory>(messages);
    return *slot;
}

// One shown row as the bound copies it out.
struct ShownRow {
    std::string partner;
    std::string lastActivity;
    std::string preview;
    std::string username;
};

void BM_ConversationListQuery(benchmark::State& state) {
    const int messages = static_cast<int>(state.range(0));
    auto& history = listHistory(messages);
    auto raw = SqlDatabase::open((history.folder / "history.db").string());
    raw->execute("PRAGMA cipher_log_level = NONE");
    raw->applyKey(historyKey());
    raw->execute("PRAGMA temp_store = MEMORY");
    // The latest row of each conversation, found once outside the timing.
    std::vector<std::int64_t> shownIds;
    {
        auto latest = raw->prepare(
            "SELECT MAX(id) FROM messages WHERE conversationId IS NULL GROUP BY "
            "CASE WHEN fromDeviceId = ?1 THEN toDeviceId ELSE fromDeviceId END");
        latest.bind(1, std::string(kMe));
        while (latest.step()) shownIds.push_back(latest.integer(0));
    }
    sqlite3_stmt* statement = nullptr;
    const char* rowQuery =
        "SELECT CASE WHEN shown.fromDeviceId = ?2 THEN shown.toDeviceId ELSE shown.fromDeviceId END, "
        "shown.dateTime, shown.message, COALESCE(device_info.username, shown.fromDisplayName) FROM messages AS "
        "shown LEFT JOIN device_info ON device_info.device_id = CASE WHEN shown.fromDeviceId = ?2 THEN "
        "shown.toDeviceId ELSE shown.fromDeviceId END WHERE shown.id = ?1";
    if (sqlite3_prepare_v2(raw->handle(), rowQuery, -1, &statement, nullptr) != SQLITE_OK) {
        state.SkipWithError("the raw row read did not prepare");
        return;
    }
    const auto column = [&statement](int index) {
        const auto* text = sqlite3_column_text(statement, index);
        return std::string(text == nullptr ? "" : reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
    };
    std::vector<std::string> boundPartners;
    auto bound = [&] {
        std::vector<ShownRow> rows;
        rows.reserve(shownIds.size());
        for (const std::int64_t id : shownIds) {
            sqlite3_bind_int64(statement, 1, id);
            sqlite3_bind_text(statement, 2, kMe, -1, SQLITE_STATIC);
            if (sqlite3_step(statement) == SQLITE_ROW) rows.push_back({column(0), column(1), column(2), column(3)});
            sqlite3_reset(statement);
        }
        std::sort(rows.begin(), rows.end(), [](const ShownRow& a, const ShownRow& b) {
            return std::tie(b.lastActivity, a.partner) < std::tie(a.lastActivity, b.partner);
        });
        boundPartners.clear();
        for (const auto& row : rows) boundPartners.push_back(row.partner);
    };
    std::vector<std::string> ourPartners;
    auto ours = [&] {
        const auto summaries = bench::runOnLoop(history.repository->getConversationPartners(kMe));
        const auto known = KnownDeviceSummaries::of(summaries);
        benchmark::DoNotOptimize(known.devices.data());
        ourPartners.clear();
        for (const auto& summary : summaries) ourPartners.push_back(summary.deviceId);
    };
    ours();
    bound();
    if (ourPartners.size() != static_cast<std::size_t>(kConversations) || ourPartners != boundPartners) {
        sqlite3_finalize(statement);
        state.SkipWithError("the two reads found different conversations");
        return;
    }
    bench::runAgainstBound(state, ours, bound);
    sqlite3_finalize(statement);
    state.counters["conversations"] = static_cast<double>(kConversations);
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_ConversationListQuery)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- one stored text on the screen ------------------------------------------

constexpr int kScreenPeople = 1000;
constexpr std::int64_t kScreenNow = 1'767'000'000'000;

struct ScreenList {
    AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    DatesController dates{[] { return ProtocolTime(std::chrono::milliseconds(kScreenNow)); }, QTimeZone::utc()};
    ConversationDisplay display;
    std::int64_t newest = kScreenNow - 3'600'000;
    int arrivals = 0;

    ScreenList(const ScreenList&) = delete;
    ScreenList& operator=(const ScreenList&) = delete;
    ScreenList() {
        for (int index = 0; index < kScreenPeople; ++index) {
            Device person;
            person.id = "screen-" + std::to_string(10000 + index);
            person.username = "Person " + std::to_string(index * 37 % kScreenPeople);
            // Spread over the last ten days: every wording of the time.
            display.sources.lastActivity[person.id] = newest - 1'000 - std::int64_t{index} * 860'000;
            display.previews[person.id] = QStringLiteral("The water point opens at nine.");
            if (index % 5 == 0) display.unreadCounts[person.id] = 1 + index % 3;
            display.statuses[person.id] = DeviceStatus::offline;
            display.sources.conversationDevices.push_back(std::move(person));
        }
    }
    QString wordedTime(std::int64_t epochMs) const {
        return dates.getVerboseDateTimeRepresentation(ProtocolTime(std::chrono::milliseconds(epochMs)), texts);
    }
    // What the graph's read for one partner gives: that partner alone.
    ConversationDisplay partner(const std::string& id) const {
        ConversationDisplay one;
        for (const Device& device : display.sources.conversationDevices) {
            if (device.id == id) one.sources.conversationDevices.push_back(device);
        }
        one.sources.lastActivity[id] = display.sources.lastActivity.at(id);
        one.previews[id] = display.previews.at(id);
        if (const auto unread = display.unreadCounts.find(id); unread != display.unreadCounts.end()) {
            one.unreadCounts[id] = unread->second;
        }
        one.statuses[id] = display.statuses.at(id);
        return one;
    }
    // The next text: the person shown last becomes the newest.
    void arrive(const std::string& person) {
        display.sources.lastActivity[person] = ++newest;
        display.previews[person] = QStringLiteral("Text ") + QString::number(++arrivals);
    }
};

// The list's source over a screen: the whole snapshot, one partner as the
// graph's read gives it, and the screen's dates.
class ScreenSource final : public ConversationListSource {
public:
    explicit ScreenSource(ScreenList& screen) : m_screen(screen) {}

    ConversationDisplay read() override { return m_screen.display; }
    std::optional<ConversationDisplay> readPartners(const std::vector<std::string>& partners) override {
        return m_screen.partner(partners.front());
    }
    std::shared_ptr<const DateWording> wording() const override {
        // The screen owns its dates and outlives the list.
        return std::shared_ptr<const DateWording>(std::shared_ptr<const void>(), &m_screen.dates);
    }

private:
    ScreenList& m_screen;
};

void BM_ConversationListTextRow(benchmark::State& state) {
    // Each side its own people, so each build sees its own text alone.
    ScreenList screen;
    ScreenList boundScreen;
    const bool rowPath = state.range(0) == 1;
    ConversationListController list;
    list.attach(std::make_shared<ScreenSource>(screen), screen.texts);
    if (list.rows().size() != static_cast<std::size_t>(kScreenPeople)) {
        state.SkipWithError("the list does not show 1,000 people");
        return;
    }
    // The bound's kept rows, as the list first showed them.
    std::vector<ConversationRow> kept;
    for (std::size_t index = 0; index < list.rows().size(); ++index) kept.push_back(list.rows().at(index));
    const auto lastShown = [&list] { return list.rows().at(list.rows().size() - 1).entry.id(); };
    auto ours = [&] {
        const std::string person = lastShown();
        screen.arrive(person);
        if (rowPath) {
            list.schedulePartners({person});
            list.updatePartnersNow();
        } else {
            list.rebuildNow();
        }
    };
    auto bound = [&] {
        const std::string person = kept.back().entry.id();
        boundScreen.arrive(person);
        ConversationRow row = std::move(kept.back());
        kept.pop_back();
        row.entry.activity = boundScreen.display.sources.lastActivity[person];
        row.preview = boundScreen.display.previews[person];
        row.timeText = boundScreen.wordedTime(row.entry.activity);
        kept.insert(kept.begin(), std::move(row));
        benchmark::DoNotOptimize(kept.data());
    };
    ours();
    bound();
    if (list.rows().at(0).entry.id() != kept.front().entry.id() ||
        list.rows().at(0).timeText != kept.front().timeText || list.rows().at(0).preview.isEmpty()) {
        state.SkipWithError("the list and the bound put different rows at the head");
        return;
    }
    bench::runAgainstBound(state, ours, bound);
    state.counters["people"] = static_cast<double>(kScreenPeople);
}
BENCHMARK(BM_ConversationListTextRow)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace ulvox::conversation_bench

// The histories hold storage workers (threads): release them while the
// application that runs their event loops still exists.
int main(int argc, char** argv) {
    return ulvox::bench::runBenchmarks(argc, argv, [] { ulvox::conversation_bench::historySlots().clear(); });
}
