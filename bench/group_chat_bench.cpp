// One new message in a group conversation of 5,000 shown messages against
// copying the 5,000 message maps once.
//
// ours: the conversation controller's refresh after the engine appended one
// message: the snapshot read, the shown messages (policy and SOS folding),
// the quotable rule for every message, one row per message and the list
// model's diff by id, which ends in one row insert at the newest end. The
// engine's new record (its message list one longer) is made inside the
// timed step too, as the engine makes it before the screen sees it.
// bound: a copy of the 5,000 message maps, the least a screen that kept its
// own copy of the conversation would do on each change.
// Counters from bound_ratio.h: ratio is bound / ours, 1 at the bound.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "bound_ratio.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/groups/group_chat_controller.h"

namespace ulvox::group_chat_bench {

constexpr int kMessages = 5000;
constexpr std::int64_t kNow = 1700000000000;

GroupEntryMap makeMessage(int index) {
    ValueMap message;
    message.append(Value("id"), Value("m-" + std::to_string(index)));
    message.append(Value("author"), Value(index % 3 == 0 ? std::string("me") : std::string("peer")));
    message.append(Value("time"), Value(kNow + index * 1000));
    message.append(Value("expires"), Value(kNow / 1000 + 86400));
    message.append(Value("text"), Value(std::string("hello there, see you at the gate")));
    message.append(Value("read"), Value(true));
    return std::make_shared<const ValueMap>(std::move(message));
}

void BM_GroupChatNewMessage(benchmark::State& state) {
    static int argc = 1;
    static char name[] = "group_chat_bench";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);

    const std::string manifest =
        R"({"id":"g1","name":"Family","owner":"me","epoch":1,"members":[{"id":"me","name":"Mia"},{"id":"peer","name":"Ben"}]})";
    auto first = std::make_shared<PrivateGroup>(manifest, "sig");
    first->accepted = true;
    first->joined = {"me", "peer"};
    for (int i = 0; i < kMessages; ++i) first->messages.push_back(makeMessage(i));
    std::shared_ptr<const PrivateGroup> current = first;

    GroupChatPorts ports;
    ports.read = [&current] {
        GroupChatSnapshot snapshot;
        snapshot.group = current;
        snapshot.groupsReady = true;
        snapshot.canCommunicate = true;
        snapshot.permitted = true;
        snapshot.localId = "me";
        snapshot.nowMs = kNow;
        return snapshot;
    };
    ports.filters.shows = [](const ValueMap&) { return true; };
    ports.filters.blacklisted = [](const std::string&) { return false; };
    ports.reactionsFor = [](const std::string&) { return std::map<std::string, PrivateReactionChoice>{}; };
    ports.reactionPending = [](const std::string&) { return false; };
    ports.canReactTo = [](const std::string&) { return true; };
    ports.routeCurrent = [] { return true; };
    ports.contentVisible = [] { return true; };
    const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(QStringLiteral("en")));
    GroupChatController controller("g1", ports, texts, true);
    // Scrolled away from the newest end: no jump is queued per message.
    controller.setListOffset(500);

    // The oldest message leaves when one arrives, so the conversation stays
    // at 5,000 shown messages and each step is one insert and one removal
    // at the far end, as a history window would have it.
    int next = kMessages;
    std::vector<ValueMap> copy;
    bench::runAgainstBound(
        state,
        [&] {
            auto edited = std::make_shared<PrivateGroup>(*current);
            edited->messages.erase(edited->messages.begin());
            edited->messages.push_back(makeMessage(next++));
            current = edited;
            controller.refresh();
            benchmark::DoNotOptimize(controller.messages().rowCount());
        },
        [&] {
            copy.clear();
            copy.reserve(current->messages.size());
            for (const GroupEntryMap& message : current->messages) copy.push_back(*message);
            benchmark::DoNotOptimize(copy.data());
        });
    state.counters["rows"] = static_cast<double>(controller.messages().rowCount());
}

BENCHMARK(BM_GroupChatNewMessage)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace ulvox::group_chat_bench
