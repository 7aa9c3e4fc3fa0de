// The reminders: five days after the proposal, none when less than two
// days are left, neighbouring and wrapping ids, cancelled with the route,
// cancelled after a restart for routes that did not come back, scheduled
// again after a restart of a desktop that kept them in the process, and a
// refused schedule tried again a minute later.
#include <gtest/gtest.h>

#include "ulvoxen_app/private_internet/private_internet_reminders.h"
#include "ulvoxen_app/private_internet/tests/private_internet_fixture.h"

namespace ulvox::private_internet::test {
namespace {

class RemindersTest : public PrivateInternetTest {
protected:
    // Both sides reserve a proposal, then Alice confirms hers with the other's. The confirmation
    // takes the remote proposal's id first and Alice's own second. The catalog "others" plays
    // every contact, so one helper serves routes to different contacts.
    RouteRef agree(const std::string& contact) {
        const Check yes = [] { return true; };
        const RouteRef mine = run(alice->reserve(contact, yes, std::nullopt));
        const RouteRef theirs = run(others->reserve(contact, yes, std::nullopt));
        return run(alice->confirm(mine, theirs->local(),
                                  PrivateInternetConfirmation(theirs->local().id(), mine->local().id()), yes));
    }
    // The hooks stand in for the platform's notifications and only record. A schedule is noted
    // before it is answered, so a refused attempt counts in the list too.
    std::unique_ptr<PrivateInternetReminders> make(std::shared_ptr<PrivateInternetRouteCatalog> catalog) {
        PrivateInternetReminders::Hooks hooks;
        hooks.schedule = [this](std::int64_t id, ProtocolTime due, std::function<bool()>) -> QCoro::Task<bool> {
            scheduled.emplace_back(id, due);
            co_return answer;
        };
        hooks.cancel = [this](std::int64_t id) { cancelled.push_back(id); };
        return std::make_unique<PrivateInternetReminders>(store, "alice", std::move(catalog),
                                                          [this](const std::string& text) { warnings.push_back(text); },
                                                          std::move(hooks));
    }
    // The reconciliation is asynchronous; draining lets it finish, so that the lists can be
    // checked right after this call.
    void update(PrivateInternetReminders& reminders) {
        reminders.update();
        drain();
    }

    MemoryKeyVault aliceVault;
    MemoryKeyVault otherVault;
    // Declared after the vaults because each catalog keeps a pointer to its vault, which must be
    // destroyed later.
    std::shared_ptr<PrivateInternetRouteCatalog> alice =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("alice", aliceVault));
    std::shared_ptr<PrivateInternetRouteCatalog> others =
        std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("others", otherVault));
    std::vector<std::pair<std::int64_t, ProtocolTime>> scheduled;
    std::vector<std::int64_t> cancelled;
    std::vector<std::string> warnings;
    // What the platform answers to a schedule; false plays a refusal.
    bool answer = true;
};

TEST_F(RemindersTest, ARouteIsRemindedFiveDaysAfterItsProposalAndOnlyOnce) {
    const RouteRef route = agree(Pair::kBob);
    auto reminders = make(alice);
    update(*reminders);
    ASSERT_EQ(scheduled.size(), 1u);
    // 5 × 86400 = 432000 seconds, counted from the route's creation and not from the time of the
    // update.
    EXPECT_EQ(scheduled[0].second, route->created() + std::chrono::seconds(432000));
    // The id follows from Alice's own proposal, so it can be worked out again without the record.
    EXPECT_EQ(scheduled[0].first, PrivateInternetReminders::notificationId(route->local().id(), {}));
    update(*reminders);
    EXPECT_EQ(scheduled.size(), 1u);
    const std::optional<Value> record = row(reminders->nameSpace(), route->local().id());
    ASSERT_TRUE(record.has_value());
    // The record is kept under the proposal id, and this mark is what later runs find there.
    EXPECT_TRUE(record->map()->find("scheduled")->isTrue());
    run(reminders->close());
}

TEST_F(RemindersTest, ARouteFirstSeenWithLessThanTwoDaysLeftGetsNone) {
    agree(Pair::kBob);
    // The first update now comes at the very moment the reminder would have been due, with 172800
    // of the route's 604800 seconds left.
    skew = std::chrono::seconds(432000);
    auto reminders = make(alice);
    update(*reminders);
    EXPECT_TRUE(scheduled.empty());
    run(reminders->close());
}

TEST_F(RemindersTest, IdsTakenMoveToTheNextAndWrapAtTheEndOfTheRange) {
    // Only the first six hex digits count: 4a12ff fills the lower three bytes below a fixed 0x4A,
    // giving 0x4A4A12FF. With that id and 0x4A4A1300 both taken, the search goes on to 0x4A4A1301.
    const std::string id = "4a12ff" + std::string(58, '0');
    struct Case {
        std::set<std::int64_t> inUse;
        std::int64_t expected;
    };
    const std::vector<Case> cases{
        {{}, 0x4A4A12FF},
        {{0x4A4A12FF}, 0x4A4A1300},
        {{0x4A4A12FF, 0x4A4A1300}, 0x4A4A1301},
    };
    for (const Case& c : cases) EXPECT_EQ(PrivateInternetReminders::notificationId(id, c.inUse), c.expected);
    // ffffff is the highest value six digits can give, so the next id wraps to the start of the
    // range instead of leaving it.
    const std::string last = "ffffff" + std::string(58, '0');
    EXPECT_EQ(PrivateInternetReminders::notificationId(last, {}), kLastReminderId);
    EXPECT_EQ(PrivateInternetReminders::notificationId(last, {kLastReminderId}), kFirstReminderId);
    // Two routes: the second takes the next id when its own is in use.
    const RouteRef first = agree(Pair::kBob);
    const RouteRef second = agree(std::string(64, 'c'));
    // The second route's natural id is written into the first route's record, which forces a
    // collision that two random proposals would hardly ever produce.
    const std::int64_t taken = PrivateInternetReminders::notificationId(second->local().id(), {});
    // The record has to be there before the reminders first run. It is marked unscheduled, so the
    // first route still gets scheduled, under the id it holds.
    run(store.put("private_internet_reminders_v1:alice", first->local().id(),
                  "{\"id\":" + std::to_string(taken) + ",\"scheduled\":false}"));
    auto reminders = make(alice);
    update(*reminders);
    std::set<std::int64_t> ids;
    for (const auto& entry : scheduled) ids.insert(entry.first);
    // Compared as a set, so the order in which the routes are handled does not matter. The second
    // branch covers a random id that happens to be the last of the range.
    EXPECT_EQ(ids, (std::set<std::int64_t>{taken, taken == kLastReminderId ? kFirstReminderId : taken + 1}));
    run(reminders->close());
}

TEST_F(RemindersTest, AWithdrawnRoutesReminderIsCancelledAndForgotten) {
    agree(Pair::kBob);
    auto reminders = make(alice);
    update(*reminders);
    ASSERT_EQ(scheduled.size(), 1u);
    run(alice->withdraw(Pair::kBob));
    update(*reminders);
    // The id cancelled must be the one scheduled, or the platform would still show the reminder.
    EXPECT_EQ(cancelled, std::vector<std::int64_t>{scheduled[0].first});
    EXPECT_TRUE(rows(reminders->nameSpace()).empty());
    run(reminders->close());
}

TEST_F(RemindersTest, AfterARestartRemindersOfRoutesNotRestoredAreCancelled) {
    agree(Pair::kBob);
    auto reminders = make(alice);
    update(*reminders);
    // Closing neither cancels the reminder nor deletes its record: the cancellation expected below
    // can only come from a record that outlived this object.
    run(reminders->close());
    // The relay the route named is no longer offered, so it is not restored.
    configured = std::nullopt;
    auto restarted = std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("alice", aliceVault));
    // The desktop test below makes the same restart without this bar and gets its route back.
    barred.insert(Pair::kBob);
    run(restarted->restore());
    auto again = make(restarted);
    update(*again);
    // The restarted catalog no longer knows the route, so the id to cancel has to come from the
    // stored record.
    EXPECT_EQ(cancelled, std::vector<std::int64_t>{scheduled[0].first});
    EXPECT_TRUE(rows(again->nameSpace()).empty());
    run(again->close());
}

TEST_F(RemindersTest, ADesktopRestartSchedulesTheRemindersItsProcessHeldAgain) {
    const RouteRef route = agree(Pair::kBob);
    auto reminders = make(alice);
    update(*reminders);
    run(reminders->close());
    auto restarted = std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("alice", aliceVault));
    run(restarted->restore());
    ASSERT_NE(restarted->activeRoute(Pair::kBob), nullptr);
    auto again = make(restarted);
    update(*again);
    ASSERT_EQ(scheduled.size(), 2u);
    // The same id again, so a platform that did keep the reminder would not end up with a second
    // one under another id.
    EXPECT_EQ(scheduled[1].first, scheduled[0].first);
    // A restored route has its creation time in whole milliseconds, so 12.345678 s comes back as
    // 12.345 s and the due time shifts with it.
    EXPECT_EQ(scheduled[1].second, std::chrono::floor<std::chrono::milliseconds>(route->created()) +
                                       std::chrono::seconds(432000));
    // Only the run's first reconciliation doubts the record.
    update(*again);
    EXPECT_EQ(scheduled.size(), 2u);
    run(again->close());
}

TEST_F(RemindersTest, ARefusedScheduleIsTriedAgainAMinuteLater) {
    agree(Pair::kBob);
    answer = false;
    auto reminders = make(alice);
    update(*reminders);
    // The one entry is the refused attempt itself.
    ASSERT_EQ(scheduled.size(), 1u);
    answer = true;
    // At 59 seconds nothing is tried; at exactly 60 the retry is due, so the boundary belongs to
    // the retry.
    skew = std::chrono::seconds(59);
    update(*reminders);
    EXPECT_EQ(scheduled.size(), 1u);
    skew = std::chrono::seconds(60);
    update(*reminders);
    EXPECT_EQ(scheduled.size(), 2u);
    run(reminders->close());
}

TEST_F(RemindersTest, ABadRecordFailsTheReconciliationWithAWarning) {
    // The record has no "scheduled" member, and it belongs to no route, so it is reached by
    // reading the stored rows and not through the catalog.
    run(store.put("private_internet_reminders_v1:alice", std::string(64, 'e'), "{\"id\":5}"));
    auto reminders = make(alice);
    update(*reminders);
    // The failure arrives through the warning callback and does not escape from update().
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(kInvalidReminder), std::string::npos);
    run(reminders->close());
}

}  // namespace
}  // namespace ulvox::private_internet::test
