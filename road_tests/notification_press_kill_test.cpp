// An "Add time" pressed on the journey reminder, with the device killed
// while it carries the press out: the press waits in the shell's journal
// until it is reported complete, so after the next start it is carried out
// again under the same token, and the trip, which remembers the token of the
// press that changed it, is extended once whatever statement the kill hit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "shell/notification_press_journal.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/safety/arrival/arrival_record_store.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/safety/notification_actions/notification_action_executor.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox {
namespace notification_press_kill_test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using test::runTask;

constexpr const char* kMe = "member-me";
constexpr const char* kOwner = "owner-public-id";
constexpr const char* kToken = "Add_time-0123456789abcde";
constexpr std::int64_t kKillSpread = 16;
const ProtocolTime kStart = ProtocolTime(seconds(1'800'000'000));

class PressReach final : public arrival::ArrivalReach {
public:
    ProtocolTime now() const override { return kStart; }
    std::string localMemberId() const override { return kMe; }
    std::string userName() const override { return "Ann"; }
    bool canCommunicate() const override { return true; }
    std::vector<PrivateTarget> knownContacts() const override { return {}; }
    bool contactBlocked(const std::string&) const override { return false; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    std::optional<arrival::ArrivalGroupView> group(const std::string&) const override { return std::nullopt; }
    std::vector<arrival::ArrivalGroupView> groups() const override { return {}; }
};

// The outbox as rows of the same history, so a kill can fall between the
// trip's change and its message.
class PressCarrier final : public arrival::ArrivalCarrier {
public:
    explicit PressCarrier(std::shared_ptr<FeatureStore> store) : m_store(std::move(store)) {}
    QCoro::Task<std::string> queueControl(Message message, bool) override {
        co_await m_store->put("press_outbox", message.uniqueId, message.uniqueId);
        co_return message.uniqueId;
    }
    QCoro::Task<std::string> postGroup(std::string, std::string, std::int64_t, ArrivalCheckIn,
                                       std::string arrivalToken) override {
        co_return arrivalToken;
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        const auto stored = co_await m_store->read("press_outbox", uniqueId);
        if (!stored) co_return std::nullopt;
        Message message;
        message.sent = true;
        message.uniqueId = uniqueId;
        message.status = MessageStatus::sending;
        co_return message;
    }
    QCoro::Task<void> retryMessage(Message) override { co_return; }
    QCoro::Task<void> retryGroupArrival(std::string, std::string, std::int64_t) override { co_return; }
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string&, const std::string&) const override {
        return std::vector<std::string>{"sending"};
    }
    QCoro::Task<void> recordLocalMessage(std::string, std::optional<ProtocolTime>) override { co_return; }

private:
    std::shared_ptr<FeatureStore> m_store;
};

// The reminder's buttons over the real sender, as the application binds them.
class SenderJourney final : public notification_actions::ActionJourney {
public:
    explicit SenderJourney(std::shared_ptr<arrival::ArrivalSenderService> sender) : m_sender(std::move(sender)) {}
    QCoro::Task<void> loaded() override { co_await m_sender->ready(); }
    std::optional<OutgoingArrival> plan() const override { return m_sender->outgoing(); }
    bool targetHasIssue(const PrivateTarget& target) const override { return m_sender->targetIssue(target).has_value(); }
    QCoro::Task<void> confirm(TextFor textFor, Change change) override {
        co_await m_sender->finish(ArrivalState::confirmed, std::move(textFor), context(change));
    }
    QCoro::Task<void> extend(std::chrono::seconds duration, TextFor textFor, Change change) override {
        co_await m_sender->extend(duration, std::move(textFor), context(change));
    }

private:
    static arrival::NotificationContext context(const Change& change) {
        arrival::NotificationContext context;
        context.activityAt = change.activityAt;
        context.expectedId = change.expectedId;
        context.expectedRevision = change.expectedRevision;
        context.notificationToken = change.token;
        return context;
    }
    std::shared_ptr<arrival::ArrivalSenderService> m_sender;
};

std::string textFor(const ArrivalCheckIn& checkIn) { return "Arriving, revision " + std::to_string(checkIn.revision()); }

// One start of the traveller's device: its sender over the history, the
// shell's press journal and the executor.
struct Device {
    Device(const std::filesystem::path& folder, HistoryDatabaseOptions options)
        : database(std::move(options), [] { return kStart; }),
          journal(QString::fromStdString((folder / "presses.json").string())) {
        runTask(database.open());
        store = std::make_shared<FeatureStore>(database);
        arrival::ArrivalSenderService::Inputs inputs;
        inputs.reach = std::make_shared<PressReach>();
        inputs.carrier = std::make_shared<PressCarrier>(store);
        inputs.store = std::make_shared<arrival::FeatureArrivalRecords>(store);
        inputs.timers = &timers;
        inputs.warn = [](const std::string&) {};
        sender = std::make_shared<arrival::ArrivalSenderService>(std::move(inputs));
        runTask(test::awaitResult(sender->ready()));
        notification_actions::NotificationActionExecutor::Inputs actions;
        actions.journey = std::make_shared<SenderJourney>(sender);
        actions.mayCommunicate = [] { return true; };
        actions.owner = [] { return std::optional<std::string>(kOwner); };
        actions.now = [] { return kStart; };
        actions.arrivalText = &textFor;
        executor = std::make_shared<notification_actions::NotificationActionExecutor>(std::move(actions));
    }
    ~Device() {
        try {
            runTask(sender->onClose());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "closing the sender: " << error.what();
        }
        sender.reset();
        try {
            runTask(database.closeAndWait());
        } catch (...) {
            // A store that does not close still releases its connection.
        }
    }

    // What the application does with the shell's presses at a start: each is
    // carried out, then reported complete (it leaves the journal).
    // `beforeComplete`, when given, runs at a kill point of its own between
    // the press carried out and its report.
    void consume(const std::function<void()>& beforeComplete = {}) {
        for (const auto& press : journal.pending(kStart)) {
            const auto outcome = runTask(executor->call(press));
            EXPECT_EQ(outcome, NotificationActionOutcome::saved);
            if (beforeComplete) {
                test::KillPoints::pass();
                beforeComplete();
            }
            journal.remove(press.token());
        }
    }

    VirtualTimerFactory timers;
    DatabaseService database;
    NotificationPressJournal journal;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<arrival::ArrivalSenderService> sender;
    std::shared_ptr<notification_actions::NotificationActionExecutor> executor;
};

NotificationCommand addTimePress(const ArrivalCheckIn& checkIn) {
    NotificationActionContext context(NotificationScope::journey, kOwner, "journey-key", checkIn.id(), kStart,
                                      checkIn.revision(), std::nullopt, false, {}, {{"+ 15 min", 900}});
    return NotificationCommand(kToken, NotificationActionKind::extend, "+ 15 min", std::move(context), kStart);
}

class NotificationPressKillTest : public test::AsyncTest {
protected:
    // The start before the press: a 30-minute trip to one contact, and the
    // press waiting in the journal.
    static void prepare(const std::filesystem::path& folder) {
        Device device(folder, test::killHistoryOptions(folder));
        runTask(device.sender->create(minutes(30), "", {PrivateTarget("c0", "Bo")}, &textFor));
        runTask(test::awaitResult(device.sender->resume()));
        const auto plan = device.sender->outgoing();
        ASSERT_TRUE(plan.has_value());
        ASSERT_TRUE(device.journal.add(addTimePress(plan->watch().update()), kStart));
    }

    // The start that carries the press out, killed at the chosen point.
    static void consumeUntilKilled(const std::filesystem::path& folder, int channel) {
        Device device(folder, test::killHistoryOptions(folder));
        // The first report: the point between the trip's change and "complete".
        device.consume([channel] { test::tellKillReport(channel, test::KillPoints::passed.load()); });
        runTask(test::awaitResult(device.sender->resume()));
        test::tellKillReport(channel, test::KillPoints::passed.load());
    }

    // The next start: the press, if still kept, is carried out again; the
    // trip is extended once, under the press's token, and nothing waits.
    static void expectExtendedOnce(const std::filesystem::path& folder, std::int64_t killAt) {
        Device device(folder, encryptedHistoryOptions((folder / "history.db").string(), test::historyKey()));
        device.consume();
        runTask(test::awaitResult(device.sender->resume()));
        EXPECT_EQ(device.journal.size(), 0u) << "killed at " << killAt;
        const auto plan = device.sender->outgoing();
        ASSERT_TRUE(plan.has_value()) << "killed at " << killAt;
        EXPECT_EQ(plan->watch().update().revision(), 1) << "killed at " << killAt;
        EXPECT_EQ(plan->watch().update().remainingSeconds(), 45 * 60) << "killed at " << killAt;
        EXPECT_EQ(plan->notificationToken(), std::optional<std::string>(kToken)) << "killed at " << killAt;
    }

    test::TemporaryFolder folders;
};

TEST_F(NotificationPressKillTest, AnAddTimeKilledBeforeItsCompleteIsCarriedOutOnceAfterTheRestart) {
    if (!test::inFreshKillProcess("NotificationPressKillTest.AnAddTimeKilledBeforeItsCompleteIsCarriedOutOnceAfterTheRestart")) {
        return;
    }
    const auto prepared = folders.path() / "prepared";
    std::filesystem::create_directories(prepared);
    test::KillPointRun setup;
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(0, [&](int) { prepare(prepared); }, [](std::int64_t) {}, setup));
    ASSERT_FALSE(setup.killed);

    // A whole run, for the number of points it passes.
    const auto copyOf = [&](const std::string& name) {
        const auto folder = folders.path() / name;
        std::filesystem::copy(prepared, folder, std::filesystem::copy_options::recursive);
        return folder;
    };
    std::vector<std::int64_t> reports;
    test::KillPointRun whole;
    const auto wholeFolder = copyOf("whole");
    ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
        0, [&](int channel) { consumeUntilKilled(wholeFolder, channel); }, [&](std::int64_t word) { reports.push_back(word); },
        whole));
    ASSERT_FALSE(whole.killed);
    ASSERT_EQ(reports.size(), 2u);
    const std::int64_t beforeComplete = reports[0];
    auto points = test::spreadKillPoints(reports[1], kKillSpread);
    if (std::find(points.begin(), points.end(), beforeComplete) == points.end()) points.push_back(beforeComplete);
    ASSERT_GT(points.size(), 2u);
    expectExtendedOnce(wholeFolder, 0);

    for (const std::int64_t point : points) {
        const auto folder = copyOf("killed-" + std::to_string(point));
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(test::runToKillPoint(
            point, [&](int channel) { consumeUntilKilled(folder, channel); }, [](std::int64_t) {}, killed));
        EXPECT_TRUE(killed.killed) << "point " << point;
        expectExtendedOnce(folder, point);
    }
}

}  // namespace
}  // namespace notification_press_kill_test
}  // namespace ulvox
