// The action service against a fake shell on the notification-action
// channel and a scripted executor: what is completed, deferred or left
// pending, when drains run, and how erasures hold the presses and turn
// earlier stamps stale.
#include "ulvoxen_app/safety/notification_actions/notification_action_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/platform/notification_action_bridge.h"

namespace ulvox::notification_actions {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kServiceOwner = "owner-1";
const ProtocolTime kServiceIssued{milliseconds(1'700'000'000'000)};

// Gives each n from 0 to 675 its own token by ending a fixed stem with two letters: 0 ends in AA,
// 1 in AB, 27 in BB. Tokens sort in the order of their numbers, which the call order expected in
// the tests relies on.
std::string serviceToken(int n) {
    std::string token = "Tok_en-0123456789abcde";
    token += static_cast<char>('A' + n / 26);
    token += static_cast<char>('A' + n % 26);
    return token;
}

// Builds a press made one second after its notification was issued. Only a reply carries input;
// the other kinds get an empty string.
NotificationCommand serviceCommand(int n, NotificationActionKind kind = NotificationActionKind::read,
                                   std::string owner = kServiceOwner) {
    NotificationActionContext context(NotificationScope::contact, std::move(owner), "peer", "message-1", kServiceIssued);
    const std::string input = kind == NotificationActionKind::reply ? "On my way" : "";
    return NotificationCommand(serviceToken(n), kind, input, std::move(context), kServiceIssued + seconds(1));
}

// Adds nothing to AppLifecycle; calling update() on it is how a test announces that the lock may
// have changed.
class ServiceLock final : public AppLifecycle {};

// Stands in for the code that carries out a press. A test steers it through answer, which is asked
// anew on each call, and through failing, which lists the tokens that throw.
class ServiceExecutor final : public ulvox::NotificationActionExecutor {
public:
    QCoro::Task<NotificationActionOutcome> call(NotificationCommand command) override {
        // Recorded before the throw, so calls also lists the presses that failed.
        calls.push_back(command.token());
        if (failing.contains(command.token())) throw StateError("Group storage unavailable");
        co_return answer();
    }
    std::function<NotificationActionOutcome()> answer = [] { return NotificationActionOutcome::saved; };
    std::set<std::string> failing;
    std::vector<std::string> calls;
};

struct ShellReport {
    std::string method;
    std::string token;
    std::string feedback;
    bool operator==(const ShellReport&) const = default;
};

// Holds both ends of the service: the shell's state behind the channel handler and the inputs
// given to makeService(). The inputs read the fixture's members at the time of each call, so a
// test can change the clock, the owner or the permission after the service has started.
class NotificationActionServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The shell keeps each press until it is completed or deferred.
        m_channels.setNativeHandler(kNotificationActionsChannel,
                                    [this](std::string method, Value arguments) -> QCoro::Task<Value> {
                                        if (method == "pending") {
                                            // Counts how often the service asked for the waiting
                                            // presses, which shows whether a drain reached the
                                            // shell even when it found nothing to do.
                                            ++m_pendingCalls;
                                            ValueList list;
                                            for (const auto& [token, command] : m_shell) list.push_back(command);
                                            co_return Value(std::move(list));
                                        }
                                        if (method == "complete" || method == "deferred") {
                                            const auto token = *arguments["token"].text();
                                            // Thrown before the report is recorded and the press
                                            // erased, so a failed report leaves no entry in
                                            // m_reports and the press still waits in m_shell.
                                            if (m_reportFails) throw PlatformException("io", "Journal unwritable");
                                            m_reports.push_back({method, token, *arguments["feedback"].text()});
                                            m_shell.erase(token);
                                        }
                                        if (method == "purge") m_purges.push_back(arguments);
                                        if (method == "configure") m_configured = *arguments["owner"].text();
                                        co_return Value();
                                    });
    }

    // Starts a service and settles it, so the work begun by onInit() has run when this returns.
    // Presses and switches that the first drain should see must be set before the call.
    std::shared_ptr<NotificationActionService> makeService() {
        NotificationActionService::Inputs inputs;
        inputs.lock = m_lock;
        inputs.mayCommunicate = [this] { return m_mayCommunicate; };
        // Aliases an empty shared_ptr, so the pointer owns nothing and never deletes the bridge,
        // which is a member of the fixture.
        inputs.bridge = std::shared_ptr<PlatformNotificationActionBridge>(std::shared_ptr<void>(), &m_bridge);
        inputs.feedback = [](NotificationActionOutcome outcome) {
            return outcome == NotificationActionOutcome::saved ? std::string("Saved on this device")
                                                               : std::string("Action unavailable. Open Ulvoxen.");
        };
        inputs.executor = m_executor;
        inputs.now = [this] { return m_now; };
        inputs.failure = [this](const std::exception& error) { m_failures.push_back(error.what()); };
        inputs.owner = [this] { return m_owner; };
        inputs.timers = &m_timers;
        auto service = std::make_shared<NotificationActionService>(std::move(inputs));
        service->onInit();
        VirtualTimerFactory::settle();
        return service;
    }

    // Only puts the press in the shell and announces nothing; a drain must be started some other
    // way. Pressing a token again replaces its entry.
    void press(const NotificationCommand& command) { m_shell[command.token()] = command.toJson(); }

    void TearDown() override {
        for (auto& service : m_open) test::runTask(service->onClose());
    }

    // Keeps the service in m_open so that TearDown() closes it. A test that closes its service
    // itself has to clear m_open, or it would be closed twice.
    std::shared_ptr<NotificationActionService> open() { return m_open.emplace_back(makeService()); }

    VirtualTimerFactory m_timers;
    PlatformChannels m_channels;
    PlatformNotificationActionBridge m_bridge{m_channels};
    std::shared_ptr<ServiceLock> m_lock = std::make_shared<ServiceLock>();
    std::shared_ptr<ServiceExecutor> m_executor = std::make_shared<ServiceExecutor>();
    // Ordered by token, so "pending" lists presses by their number and not by when they were
    // pressed.
    std::map<std::string, Value> m_shell;
    std::vector<ShellReport> m_reports;
    std::vector<Value> m_purges;
    std::vector<std::string> m_failures;
    std::optional<std::string> m_configured;
    std::optional<std::string> m_owner = std::string(kServiceOwner);
    ProtocolTime m_now = kServiceIssued + seconds(5);
    bool m_mayCommunicate = true;
    bool m_reportFails = false;
    int m_pendingCalls = 0;
    // Declared last and therefore destroyed first, while the timers, channels and bridge that the
    // services were given still exist.
    std::vector<std::shared_ptr<NotificationActionService>> m_open;
};

TEST_F(NotificationActionServiceTest, StartingConfiguresTheShellAndCarriesOutWhatWaits) {
    press(serviceCommand(0));
    open();
    EXPECT_EQ(m_configured, kServiceOwner);
    EXPECT_EQ(m_executor->calls, std::vector<std::string>{serviceToken(0)});
    EXPECT_EQ(m_reports, (std::vector<ShellReport>{{"complete", serviceToken(0), "Saved on this device"}}));
    EXPECT_TRUE(m_shell.empty());
}

// The first run leaves the press in m_shell because nothing is reported for it. That is what lets
// the drain after update() find it and hand it to the executor a second time.
TEST_F(NotificationActionServiceTest, AReplyPausedAtALockedScreenIsSentOnceTheLockOpens) {
    bool locked = true;
    m_executor->answer = [&] { return locked ? NotificationActionOutcome::paused : NotificationActionOutcome::saved; };
    press(serviceCommand(0, NotificationActionKind::reply));
    open();
    EXPECT_EQ(m_executor->calls.size(), 1U);
    EXPECT_TRUE(m_reports.empty()) << "a paused press is neither completed nor deferred";
    EXPECT_EQ(m_shell.size(), 1U);

    locked = false;
    m_lock->update();
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_executor->calls.size(), 2U);
    EXPECT_EQ(m_reports, (std::vector<ShellReport>{{"complete", serviceToken(0), "Saved on this device"}}));
}

// The day is half open. With the notification issued at 1,700,000,000,000 ms, a press handled at
// 1,700,086,400,000 is refused and one handled at 1,700,086,399,999 is still carried out. A
// refused press is completed and not deferred, so it leaves the shell and the same token can be
// pressed again in the next turn of the loop.
TEST_F(NotificationActionServiceTest, APressOutsideItsNotificationsDayIsRefusedWithoutTheExecutor) {
    const std::pair<const char*, ProtocolTime> moments[] = {
        {"24 hours after", kServiceIssued + hours(24)},
        {"a week after", kServiceIssued + hours(24 * 7)},
        {"before it was issued", kServiceIssued - seconds(1)},
    };
    auto service = open();
    for (const auto& [name, now] : moments) {
        SCOPED_TRACE(name);
        // Cleared in each turn, so the comparison below sees the report of this moment alone.
        m_reports.clear();
        m_now = now;
        press(serviceCommand(1));
        test::runTask(service->drain().wait(CancellationToken()));
        EXPECT_TRUE(m_executor->calls.empty());
        EXPECT_EQ(m_reports,
                  (std::vector<ShellReport>{{"complete", serviceToken(1), "Action unavailable. Open Ulvoxen."}}));
    }
    m_now = kServiceIssued + hours(24) - milliseconds(1);
    press(serviceCommand(2));
    test::runTask(service->drain().wait(CancellationToken()));
    EXPECT_EQ(m_executor->calls, std::vector<std::string>{serviceToken(2)}) << "the last millisecond still counts";
}

// One failing press must not stop those after it: token 1 throws and is deferred, and token 2 is
// still completed in the same drain. The press of the other owner reaches neither the executor nor
// a report.
TEST_F(NotificationActionServiceTest, FailuresAreDeferredAndOtherOwnersPressesLeftWithTheShell) {
    m_executor->failing = {serviceToken(1)};
    press(serviceCommand(0, NotificationActionKind::read, "other-owner"));
    press(serviceCommand(1));
    press(serviceCommand(2));
    open();
    EXPECT_EQ(m_executor->calls, (std::vector<std::string>{serviceToken(1), serviceToken(2)}));
    EXPECT_EQ(m_reports,
              (std::vector<ShellReport>{{"deferred", serviceToken(1), "Action unavailable. Open Ulvoxen."},
                                        {"complete", serviceToken(2), "Saved on this device"}}));
    EXPECT_EQ(m_failures, std::vector<std::string>{"Group storage unavailable"});
    EXPECT_EQ(m_shell.size(), 1U) << "another profile's press waits for it";

    // A report the shell cannot take is reported, and the press stays pending.
    m_reportFails = true;
    press(serviceCommand(3));
    // Nothing announces this press, so the periodic drain is what picks it up. The executor saves
    // it, the completion throws and the deferral tried next throws as well, which takes m_failures
    // from 1 to 3.
    m_timers.advance(NotificationActionService::kDrainInterval);
    EXPECT_EQ(m_failures.size(), 3U) << "the failed completion and the failed deferral";
    EXPECT_TRUE(m_shell.contains(serviceToken(3)));
}

// Without permission to communicate the shell is not even asked, so the count of pending calls
// stays 0 through the start and one interval. Without an owner the test requires only that no
// press is carried out or reported.
TEST_F(NotificationActionServiceTest, NothingRunsWhileTheUserMayNotCommunicateOrWithoutAnOwner) {
    press(serviceCommand(0));
    m_mayCommunicate = false;
    auto service = open();
    m_timers.advance(NotificationActionService::kDrainInterval);
    EXPECT_EQ(m_pendingCalls, 0);
    m_mayCommunicate = true;
    m_owner.reset();
    m_timers.advance(NotificationActionService::kDrainInterval);
    EXPECT_TRUE(m_executor->calls.empty());
    EXPECT_TRUE(m_reports.empty());
    m_owner = kServiceOwner;
    // No time is advanced after the owner returns, so the drain that follows comes from this
    // signal and not from the interval.
    Q_EMIT m_bridge.changes();
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_executor->calls.size(), 1U) << "the shell's announcement starts a drain";
}

// The second press arrives after the first drain has already fetched its list, so only another
// fetch can find it. Both requests made meanwhile fold into that single extra run.
TEST_F(NotificationActionServiceTest, ADrainAskedForDuringOneRunsOnceMoreAfterIt) {
    auto service = open();
    std::function<void()> during;
    m_executor->answer = [&] {
        // Empties during before running it, so the executor's call for the second press does not
        // press and ask for drains again.
        if (during) std::exchange(during, {})();
        return NotificationActionOutcome::saved;
    };
    press(serviceCommand(0));
    // Taken after open(), since the drain at the start has already asked the shell.
    const int before = m_pendingCalls;
    during = [&] {
        press(serviceCommand(1));
        static_cast<void>(service->drain());
        static_cast<void>(service->drain());
    };
    test::runTask(service->drain().wait(CancellationToken()));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_pendingCalls - before, 2) << "two drains asked for during the first run it once more";
    EXPECT_EQ(m_executor->calls, (std::vector<std::string>{serviceToken(0), serviceToken(1)}));
}

TEST_F(NotificationActionServiceTest, ErasuresHoldThePressesAndPurgeBeforeAndAfter) {
    auto service = open();
    bool ranInside = false;
    press(serviceCommand(0));
    // The arguments after the body are a message reference, then a scope and its target, as the
    // purge expected below shows. The press made just before is still waiting at this point,
    // because nothing has started a drain since.
    test::runTask(service->duringHistoryErasure(
        [&]() -> QCoro::Task<void> {
            ranInside = true;
            EXPECT_TRUE(service->erasing());
            EXPECT_TRUE(m_executor->calls.empty()) << "no press touches history being erased";
            // Even a stamp captured while the erasure runs may not be published.
            EXPECT_FALSE(service->mayPublish(service->capture(NotificationScope::contact, "peer", "m")));
            co_return;
        },
        std::nullopt, NotificationScope::contact, std::string("peer")));
    EXPECT_TRUE(ranInside);
    const Value purge(ValueMap{{"scope", "contact"}, {"target", "peer"}, {"reference", Value()}});
    EXPECT_EQ(m_purges, (std::vector<Value>{purge, purge}));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_executor->calls.size(), 1U) << "the last erasure's end starts a drain";

    // A failing erasure passes its failure on with the counters restored.
    m_purges.clear();
    // The body that fails leaves one purge where the finished one above left two.
    test::expectTaskError<StateError>(service->duringHistoryErasure(
                                          []() -> QCoro::Task<void> {
                                              throw StateError("Disk full");
                                              // Never reached, but it makes the lambda a
                                              // coroutine, so the exception comes out of the
                                              // awaited task.
                                              co_return;
                                          },
                                          std::string("message-1")),
                                      "Disk full");
    EXPECT_FALSE(service->erasing());
    EXPECT_EQ(m_purges, (std::vector<Value>{Value(ValueMap{
                            {"scope", Value()}, {"target", Value()}, {"reference", "message-1"}})}));
}

// Each case compares stamps taken before an erasure with stamps taken after it. All cases share
// one service, so fresh stamps are captured in every turn and staleness from an earlier case does
// not carry over.
TEST_F(NotificationActionServiceTest, StampsTakenBeforeAnErasureOfTheirHistoryAreStale) {
    auto service = open();
    const auto noop = []() -> QCoro::Task<void> { co_return; };
    const auto stamps = [&] {
        // The order matters: publishable in each case is matched to these three by index. The
        // group stamp reuses the name "peer" to show that scope and target count together, so
        // erasing the contact "peer" leaves it publishable.
        return std::vector<NotificationStamp>{service->capture(NotificationScope::contact, "peer", "m1"),
                                              service->capture(NotificationScope::contact, "other", "m2"),
                                              service->capture(NotificationScope::group, "peer", "post")};
    };
    struct Case {
        const char* name;
        std::function<void()> erase;
        std::vector<bool> publishable;
    };
    // An erasure by message reference alone names no conversation and stales every stamp, even
    // those of other messages.
    const std::vector<Case> cases = {
        {"one message", [&] { test::runTask(service->duringHistoryErasure(noop, std::string("m1"))); },
         {false, false, false}},
        {"one conversation",
         [&] {
             test::runTask(service->duringHistoryErasure(noop, std::nullopt, NotificationScope::contact,
                                                         std::string("peer")));
         },
         {false, true, true}},
        {"everything", [&] { test::runTask(service->duringHistoryErasure(noop)); }, {false, false, false}},
        {"1,001 conversations",
         [&] {
             // Erases c0 to c1000, none of which is "peer" or "other", yet all three stamps are
             // expected to go stale. The number of counted pairs is bounded, as checked after the
             // loop, and staleness then widens to everything instead of being missed.
             for (int n = 0; n <= 1000; ++n) {
                 test::runTask(service->duringHistoryErasure(noop, std::nullopt, NotificationScope::contact,
                                                             "c" + std::to_string(n)));
             }
         },
         {false, false, false}},
    };
    for (const auto& [name, erase, publishable] : cases) {
        SCOPED_TRACE(name);
        const auto before = stamps();
        for (const auto& stamp : before) EXPECT_TRUE(service->mayPublish(stamp));
        erase();
        for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(service->mayPublish(before[i]), publishable[i]) << i;
        for (const auto& stamp : stamps()) EXPECT_TRUE(service->mayPublish(stamp)) << "stamps taken after are fresh";
    }
    EXPECT_LE(service->countedPairs(), NotificationActionService::kMaxCountedPairs);
    // After closing, even a newly captured stamp is refused. The local pointer keeps the service
    // alive once m_open is cleared, and clearing it keeps TearDown() from closing the service
    // again.
    test::runTask(service->onClose());
    m_open.clear();
    EXPECT_FALSE(service->mayPublish(service->capture(NotificationScope::contact, "peer", "m1")));
}

}  // namespace
}  // namespace ulvox::notification_actions
