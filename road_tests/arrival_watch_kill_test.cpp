// A watcher's device killed while it drains received check-ins into its
// inbox: the check-ins were queued with their messages; a child drains them,
// keeping each one's alarm with the profile, and dies at a chosen statement
// of its history. After the next start every inbox record reads, the next
// drain leaves the queue empty, and the inbox holds each queued check-in
// exactly once with the revision it came with: a row taken into the inbox
// but not yet removed from the queue is taken again as the same check-in.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/safety/arrival_ingress.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_alarm_ledger.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {
namespace arrival_watch_kill_test {
namespace {

using test::runTask;

// Goes with the whole run's count to spreadKillPoints, which picks the statements to die at. Each
// picked point costs a fresh folder, one child and one reopening.
constexpr std::int64_t kKillSpread = 24;
// The history, the alarm and the inbox all read this fixed moment as now, so a reopened history
// sees the same time as the drain that was killed and no check-in ages between the two.
const ProtocolTime kStart = ProtocolTime(std::chrono::seconds(1'800'000'000));

// Everyone is a contact in good standing and every group a shared one.
class OpenFacts final : public arrival::ArrivalAccessFacts {
public:
    bool mayKeepAlarms() const override { return true; }
    bool contactsRestricted() const override { return false; }
    // The answers ignore the identity asked about, so the made-up authors and the group g1 need no
    // contact or group set up first.
    bool authorizedContact(const std::string&) const override { return true; }
    bool blacklisted(const std::string&) const override { return false; }
    bool showsProfile(const std::string&) const override { return true; }
    bool contentHidden(const std::string&) const override { return false; }
    bool knownIdentity(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool contactRestrictionSelected() const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    std::optional<arrival::ArrivalGroupStanding> group(const std::string&, const std::string&) const override {
        // These flags are matched by position: reordering the fields of ArrivalGroupStanding would
        // change their meaning here without a compile error.
        return arrival::ArrivalGroupStanding{true, false, true, true, true};
    }
};

// Boot id and uptime are constant, so the killed child and the watcher that reopens its history
// appear to run in the same boot, one hour in.
class StillBootClock final : public arrival::BootClock {
public:
    std::string bootId() const override { return "boot"; }
    std::chrono::microseconds sinceBoot() const override { return std::chrono::hours(1); }
};

// The origin must carry a contentId, since queue() and the final check dereference it without
// testing.
struct Queued {
    ArrivalOrigin origin;
    ArrivalCheckIn update;
};

// Three travellers, two check-ins each, privately and through a group.
std::vector<Queued> queuedCheckIns() {
    std::vector<Queued> queued;
    for (int author = 0; author < 3; ++author) {
        for (int trip = 0; trip < 2; ++trip) {
            // Author 2 on trip 1 gives "trip", 18 zeros and "21", 24 characters in all. The two
            // last digits keep the six ids distinct.
            const std::string id = "trip" + std::string(18, '0') + std::to_string(author) + std::to_string(trip);
            const std::string name = "author-" + std::to_string(author);
            // The revision is trip + 1, so it is 1 or 2 and a check-in stored with another trip's
            // revision is noticed. The last argument is 600, 660 or 720 by author.
            const ArrivalCheckIn update(id, trip + 1, ArrivalState::active, 600 + 60 * author);
            queued.push_back({ArrivalOrigin{name, name, std::nullopt, std::nullopt, "m-" + id}, update});
            queued.push_back({ArrivalOrigin{name, name, "g1", "Hikers", "p-" + id}, update});
        }
    }
    return queued;
}

// One device's watcher side over a history.
struct Watcher {
    explicit Watcher(HistoryDatabaseOptions options)
        : database(std::make_shared<DatabaseService>(std::move(options), [] { return kStart; })) {
        runTask(database->open());
        ArrivalIngress::attach(*database);
        store = std::make_shared<FeatureStore>(*database);
        arrival::PlatformArrivalAlarm::Inputs alarmInputs;
        alarmInputs.platform = arrival::AlarmPlatform::desktop;
        alarmInputs.now = [] { return kStart; };
        alarmInputs.show = [](std::optional<Value>) -> QCoro::Task<void> { co_return; };
        alarmInputs.timers = &timers;
        // The ledger writes to the same history as the inbox, which puts the alarm's statements
        // among those the child can die at.
        alarmInputs.ledger = std::make_shared<arrival::FeatureArrivalAlarmLedger>(store, arrival::kWatchAlarmNamespace);
        alarmInputs.bootClock = std::make_shared<StillBootClock>();
        alarmInputs.warn = [](const std::string&) {};
        arrival::ArrivalInboxService::Inputs inboxInputs;
        inboxInputs.store = store;
        inboxInputs.now = [] { return kStart; };
        inboxInputs.policy = std::make_shared<arrival::ArrivalAccessPolicy>(std::make_shared<OpenFacts>());
        inboxInputs.alarm = std::make_shared<arrival::PlatformArrivalAlarm>(std::move(alarmInputs));
        inboxInputs.timers = &timers;
        inboxInputs.warn = [](const std::string&) {};
        inbox = std::make_shared<arrival::ArrivalInboxService>(std::move(inboxInputs));
        // Waits until the inbox is ready, so that drains and checks don't start on a half-loaded
        // one.
        runTask(test::awaitResult(inbox->ready()));
        arrival::ArrivalIngressService::Inputs ingressInputs;
        ingressInputs.database = database;
        ingressInputs.store = store;
        ingressInputs.inbox = inbox;
        ingressInputs.timers = &timers;
        ingressInputs.warn = [](const std::string&) {};
        ingress = std::make_shared<arrival::ArrivalIngressService>(std::move(ingressInputs));
    }

    // Services close in reverse order of use, the ingress before the inbox it fills. An exception
    // leaving a destructor would end the process, so a failed close is reported as a test failure
    // and the releases below still run.
    ~Watcher() {
        try {
            runTask(ingress->onClose());
            runTask(inbox->onClose());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "closing the watcher: " << error.what();
        }
        // The store was built on a reference to the database, so it and the services holding it
        // are let go before the database closes.
        ingress.reset();
        inbox.reset();
        store.reset();
        try {
            runTask(database->closeAndWait());
        } catch (...) {
            // A store that does not close still releases its connection.
        }
    }

    void drain() { runTask(test::awaitResult(ingress->drain())); }

    void queue(const std::vector<Queued>& checkIns) {
        // The list is captured by value, so the work owns its data wherever the database runs it.
        // All rows share one transaction with a single commit after the last.
        runTask(database->run([checkIns](SqlDatabase& connection) {
            SqlTransaction transaction(connection);
            for (const auto& [origin, update] : checkIns) {
                ArrivalIngress::record(transaction, origin.author, origin.authorName, *origin.contentId, update,
                                       1000, origin.groupId, origin.groupName);
            }
            transaction.commit();
            return 0;
        }));
    }

    // Declared first and so destroyed last: the alarm, the inbox and the ingress service hold
    // plain pointers to it.
    VirtualTimerFactory timers;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<arrival::ArrivalInboxService> inbox;
    std::shared_ptr<arrival::ArrivalIngressService> ingress;
};

class ArrivalWatchKillTest : public test::AsyncTest {
protected:
    // Opens the history with the ordinary options instead of the kill ones, as a normal next start
    // would.
    static HistoryDatabaseOptions reopened(const std::filesystem::path& folder) {
        return encryptedHistoryOptions((folder / "history.db").string(), test::historyKey());
    }

    // The report is reached only if the drain survives, so a killed child sends no count. The
    // count is read before the watcher closes and leaves out the closing statements.
    static void drainUntilKilled(const std::filesystem::path& folder, int channel) {
        Watcher watcher(test::killHistoryOptions(folder));
        watcher.drain();
        test::tellKillReport(channel, test::KillPoints::passed.load());
    }

    // After the next start: everything reads, the drain empties the queue,
    // and the inbox holds each check-in once, at the revision it came with.
    static void expectEveryCheckInOnce(const std::filesystem::path& folder) {
        {
            Watcher watcher(reopened(folder));
            // Read before draining, so it judges what the killed run left behind.
            EXPECT_EQ(watcher.inbox->unreadableRecords().value(), 0);
            watcher.drain();
            EXPECT_TRUE(runTask(watcher.store->list(std::string(ArrivalIngress::kNamespace))).empty());
            EXPECT_EQ(watcher.ingress->malformedRecords().value(), 0);
            std::map<std::string, std::int64_t> revisions;
            // Keyed by record id: emplace refuses a second entry with the same id, which exposes a
            // duplicate that the map would otherwise hide.
            for (const auto& arrival : watcher.inbox->entries()) {
                EXPECT_TRUE(revisions.emplace(arrival.id, arrival.watch.update().revision()).second)
                    << "two entries of one check-in";
            }
            const auto queued = queuedCheckIns();
            EXPECT_EQ(revisions.size(), queued.size());
            for (const auto& [origin, update] : queued) {
                const auto key = arrival::ArrivalInboxService::recordKey(origin, update.id());
                // Has to stop here on a missing key, because the lookup below would insert it with
                // revision 0.
                ASSERT_TRUE(revisions.count(key)) << "lost: " << *origin.contentId;
                EXPECT_EQ(revisions[key], update.revision()) << *origin.contentId;
            }
            // Counts the stored records themselves, catching one that is on disk but absent from
            // entries().
            EXPECT_EQ(runTask(watcher.store->list(arrival::ArrivalInboxService::kNamespace)).size(), queued.size());
        }
        // Runs after the block above has closed its watcher, so the history is no longer held
        // open.
        test::expectHistorySound(folder);
    }

    static void runChild(const std::filesystem::path& folder, std::int64_t killAt, std::optional<std::int64_t>& points,
                         test::KillPointRun& outcome) {
        std::filesystem::create_directories(folder);
        {
            // The messages came, and queued their check-ins, before this run.
            Watcher watcher(test::killHistoryOptions(folder));
            watcher.queue(queuedCheckIns());
        }
        test::runToKillPoint(
            killAt, [&](int channel) { drainUntilKilled(folder, channel); },
            [&points](std::int64_t word) { points = word; }, outcome);
    }

    test::TemporaryFolder folders;
};

TEST_F(ArrivalWatchKillTest, AWatcherKilledWhileDrainingLosesNoCheckInAndKeepsEachOnce) {
    // The argument spells out this test's full name and must change with it.
    if (!test::inFreshKillProcess("ArrivalWatchKillTest.AWatcherKilledWhileDrainingLosesNoCheckInAndKeepsEachOnce")) {
        return;
    }
    std::optional<std::int64_t> points;
    test::KillPointRun whole;
    const auto first = folders.path() / "whole";
    // A kill point of 0 lets the child finish, and its report gives the total that the loop
    // spreads its points over. The wrapper stops the test on a fatal failure in the helper, which
    // alone would only return from the helper.
    ASSERT_NO_FATAL_FAILURE(runChild(first, 0, points, whole));
    ASSERT_FALSE(whole.killed);
    ASSERT_TRUE(points.has_value());
    ASSERT_NO_FATAL_FAILURE(expectEveryCheckInOnce(first));

    for (const std::int64_t point : test::spreadKillPoints(*points, kKillSpread)) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(*points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        // Kept apart from points so that a child that does finish can't change the total.
        std::optional<std::int64_t> reported;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runChild(folder, point, reported, killed));
        // Only the point equal to the total may let the child finish; any earlier one must kill
        // it.
        EXPECT_TRUE(killed.killed || point == *points);
        ASSERT_NO_FATAL_FAILURE(expectEveryCheckInOnce(folder));
    }
}

}  // namespace
}  // namespace arrival_watch_kill_test
}  // namespace ulvox
