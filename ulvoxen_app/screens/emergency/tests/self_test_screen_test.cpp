// The self-test screen: its rows as a table over the checks and the run's
// state, the passed line's number in the locale, and the screen over a real
// run on a fake router in virtual time (the checks' 10-second limit, the
// time-out texts 30 seconds after the start, the expiry after 8 hours, the
// foreground flag), then the page as it shows them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/links/ble/ble_types.h"
#include "ulvoxen_app/screens/emergency/self_test_screen.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/transport_service/feature/transport_private_rooms.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

AppLocalizations english() { return AppLocalizations::forLocaleName(u"en"); }

// Reduces the rows to their keys in display order, so one comparison checks which rows are
// present, that no other row slipped in, and their sequence.
std::vector<QString> keys(const std::vector<SelfTestRow>& rows) {
    std::vector<QString> out;
    for (const auto& row : rows) out.push_back(row.key);
    return out;
}

// Returns a pointer into the given vector, or null when the key is absent. It ends with the
// vector: a call on a temporary result of selfTestRows() may be used only within the same
// expression.
const SelfTestRow* find(const std::vector<SelfTestRow>& rows, QStringView key) {
    const auto it = std::find_if(rows.begin(), rows.end(), [key](const SelfTestRow& row) { return row.key == key; });
    return it == rows.end() ? nullptr : &*it;
}

// The starting point of the table cases, with nothing wrong. Each case copies it and changes just
// what it is about, so a differing line can be traced to that change.
SelfTestLocalChecks readyChecks() {
    SelfTestLocalChecks checks;
    checks.bluetoothSupported = true;
    checks.lanVisible = true;
    checks.bluetoothReady = true;
    checks.bluetoothPermission = true;
    checks.notificationsPermitted = true;
    return checks;
}

TEST(SelfTestRows, TheCheckLinesFollowTheChecks) {
    const AppLocalizations texts = english();
    struct Case {
        const char* name;
        SelfTestLocalChecks checks;
        // The line's text of each key; an empty text means the row is absent.
        std::vector<std::pair<QString, QString>> lines;
    };
    SelfTestLocalChecks noBluetooth = readyChecks();
    noBluetooth.bluetoothSupported = false;
    SelfTestLocalChecks off = readyChecks();
    off.bluetoothReady = false;
    SelfTestLocalChecks denied = readyChecks();
    // An empty optional means the readiness could not be told, which differs from false. The
    // Bluetooth line then says it is unavailable instead of off, while the permission line names
    // the cause.
    denied.bluetoothReady.reset();
    denied.bluetoothPermission = false;
    SelfTestLocalChecks unknownNotifications = readyChecks();
    // Unknown and refused are kept apart for notifications: unknown gives a hint without a button,
    // while a refusal, as in the case after this one, adds the button to fix it.
    unknownNotifications.notificationsPermitted.reset();
    unknownNotifications.lanVisible = false;
    SelfTestLocalChecks refused = readyChecks();
    refused.notificationsPermitted = false;
    // A case lists only the lines it cares about. Rows that are not named here are not checked, so
    // a new row does not break the table.
    const Case cases[] = {
        {"ready",
         readyChecks(),
         {{u"self-test-bluetooth"_qs, texts.bleActive()},
          {u"self-test-permission"_qs, texts.granted()},
          {u"self-test-ble-retry"_qs, {}},
          {u"self-test-notifications"_qs, texts.granted()},
          {u"self-test-notifications-fix"_qs, {}},
          {u"self-test-wifi"_qs, texts.selfTestLanVisible()}}},
        {"no Bluetooth",
         noBluetooth,
         {{u"self-test-bluetooth"_qs, {}},
          {u"self-test-permission"_qs, {}},
          {u"self-test-no-bluetooth"_qs, texts.selfTestNoBluetooth()}}},
        {"Bluetooth off",
         off,
         {{u"self-test-bluetooth"_qs, texts.bleOff()},
          {u"self-test-permission"_qs, texts.granted()},
          {u"self-test-ble-retry"_qs, texts.bleRetry()}}},
        {"permission denied",
         denied,
         {{u"self-test-bluetooth"_qs, texts.fieldTestUnavailable()},
          {u"self-test-permission"_qs, texts.bleDenied()},
          {u"self-test-ble-retry"_qs, texts.bleRetry()}}},
        {"notifications unknown",
         unknownNotifications,
         {{u"self-test-notifications"_qs, texts.selfTestNotificationsHint()},
          {u"self-test-notifications-fix"_qs, {}},
          {u"self-test-wifi"_qs, texts.selfTestLanNone()}}},
        {"notifications refused",
         refused,
         {{u"self-test-notifications"_qs, texts.optional_for_alerts()},
          {u"self-test-notifications-fix"_qs, texts.notifications()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfTestScreenState state;
        state.checks = c.checks;
        const auto rows = selfTestRows(state, texts);
        for (const auto& [key, text] : c.lines) {
            SCOPED_TRACE(key.toStdString());
            const SelfTestRow* row = find(rows, key);
            // The table marks a row that must be missing with an empty text, so an absent row and
            // a row with a wrong text are told apart.
            if (text.isEmpty()) {
                EXPECT_EQ(row, nullptr);
            } else {
                // Stops before the null pointer would be read below. ASSERT leaves the whole test
                // function, so the cases after a missing row do not run.
                ASSERT_NE(row, nullptr);
                // A button carries its words in the label and other rows in the text, so the
                // column to compare depends on the kind.
                EXPECT_EQ(row->kind == u"button" ? row->label : row->text, text);
            }
        }
    }
}

TEST(SelfTestRows, BeforeTheChecksOnlyProgressErrorAndRetryShow) {
    const AppLocalizations texts = english();
    SelfTestScreenState state;
    // No check results are set, so the rows can only come from the flags. The full key list proves
    // that neither the check lines nor the start button appear early.
    state.checking = true;
    auto rows = selfTestRows(state, texts);
    EXPECT_EQ(keys(rows), (std::vector<QString>{u"self-test-heading"_qs, u"self-test-checking"_qs, u"self-test-retry"_qs,
                                                u"self-test-private"_qs}));
    // Retry stays visible while the checks run but cannot be pressed, so the row does not jump and
    // no second round starts over the first.
    EXPECT_FALSE(find(rows, u"self-test-retry")->enabled);
    state.checking = false;
    state.failed = true;
    // The languages row depends on this flag alone and comes last, also when the checks have
    // failed.
    state.translationAvailable = true;
    rows = selfTestRows(state, texts);
    EXPECT_EQ(keys(rows), (std::vector<QString>{u"self-test-heading"_qs, u"self-test-error"_qs, u"self-test-retry"_qs,
                                                u"self-test-private"_qs, u"self-test-languages"_qs}));
    EXPECT_EQ(find(rows, u"self-test-error"_qs)->text, texts.error_generic());
    EXPECT_TRUE(find(rows, u"self-test-retry")->enabled);
}

TEST(SelfTestRows, TheExchangeRowsFollowTheRun) {
    const AppLocalizations texts = english();
    // A direct pass over the local network in 420 ms. The capability bits say that the other phone
    // has Bluetooth as well, which is what later turns a Wi-Fi pass into a warning that Bluetooth
    // stayed silent.
    SelfTestResult lan{SelfTestMedium::localNetwork, SelfTestMedium::localNetwork, 420ms, false,
                       kSelfTestBluetoothCapability | kSelfTestLocalNetworkCapability};
    SelfTestScreenState state;
    // The same state is carried through the whole test. Each step adds to what the earlier ones
    // set, so moving a block changes what the later ones check.
    state.checks = readyChecks();
    state.checks->lanLinksPresent = true;

    auto rows = selfTestRows(state, texts);
    EXPECT_EQ(find(rows, u"self-test-start"_qs)->label, texts.selfTestStart());
    EXPECT_EQ(find(rows, u"self-test-status"_qs), nullptr);
    EXPECT_EQ(find(rows, u"self-test-bluetooth-result"_qs), nullptr);

    // Once started, the same start row serves as the retry button, and both media show a pending
    // line until a result arrives.
    state.started = true;
    rows = selfTestRows(state, texts);
    EXPECT_EQ(find(rows, u"self-test-start"_qs)->label, texts.retryAction());
    EXPECT_EQ(find(rows, u"self-test-status"_qs)->text, texts.selfTestWaiting());
    EXPECT_EQ(find(rows, u"self-test-wifi"_qs)->text, texts.selfTestPendingLine());
    EXPECT_EQ(find(rows, u"self-test-bluetooth-result"_qs)->text, texts.selfTestPendingLine());
    EXPECT_NE(find(rows, u"self-test-connection-options"), nullptr);

    // A peer was seen but gave no passing answer in time, so the text is about the missing reply.
    // With no peer seen the time-out reads differently, as the thirty-second test further down
    // shows.
    state.peerSeen = true;
    state.timedOut = true;
    EXPECT_EQ(find(selfTestRows(state, texts), u"self-test-status"_qs)->text, texts.selfTestNoReply());

    // Local Wi-Fi passed; the other phone has Bluetooth but it did not answer over it.
    state.direct[SelfTestMedium::localNetwork] = lan;
    // One passed medium is enough for success: the start row, the status and the connection
    // options give way to the passed line. 420 ms is shown rounded as 0.4 s.
    rows = selfTestRows(state, texts);
    EXPECT_EQ(find(rows, u"self-test-start"_qs), nullptr);
    EXPECT_EQ(find(rows, u"self-test-success"_qs)->text, texts.selfTestPassedLine());
    EXPECT_EQ(find(rows, u"self-test-wifi"_qs)->text, u"It works · Response in 0.4 s");
    EXPECT_TRUE(find(rows, u"self-test-wifi")->ok);
    EXPECT_EQ(find(rows, u"self-test-wifi-only"_qs)->text, texts.selfTestWifiOnlyWarning());
    EXPECT_NE(find(rows, u"self-test-ble-retry-after"), nullptr);
    EXPECT_EQ(find(rows, u"self-test-connection-options"_qs), nullptr);
    // The offer to run again waits until the rounds have stopped. While they still go on,
    // Bluetooth may yet answer.
    EXPECT_EQ(find(rows, u"self-test-again"_qs), nullptr);
    EXPECT_TRUE(find(rows, u"self-test-relay")->enabled);

    state.roundsStopped = true;
    state.relayMode = true;
    // In relay mode the waiting line has two wordings. With the phones still directly linked it
    // tells the user so; once that flag drops it speaks of the missing reply.
    state.stillDirect = true;
    rows = selfTestRows(state, texts);
    EXPECT_NE(find(rows, u"self-test-again"), nullptr);
    EXPECT_EQ(find(rows, u"self-test-relay"_qs), nullptr);
    EXPECT_EQ(find(rows, u"self-test-relay-waiting"_qs)->text, texts.selfTestStillDirect());
    state.stillDirect = false;
    EXPECT_EQ(find(selfTestRows(state, texts), u"self-test-relay-waiting"_qs)->text, texts.selfTestRelayNoReply());

    // The way out and the way back may use different media. The label names a medium only if both
    // halves agree on it; if either half is unknown, the whole path counts as unknown.
    struct Path {
        std::optional<SelfTestMedium> probe;
        std::optional<SelfTestMedium> test;
        QString text;
    };
    const Path paths[] = {
        {std::nullopt, SelfTestMedium::bluetooth, texts.selfTestPathUnknown()},
        {SelfTestMedium::bluetooth, std::nullopt, texts.selfTestPathUnknown()},
        {SelfTestMedium::bluetooth, SelfTestMedium::bluetooth, texts.bluetoothLabel()},
        {SelfTestMedium::localNetwork, SelfTestMedium::localNetwork, texts.localWifiLabel()},
        {SelfTestMedium::bluetooth, SelfTestMedium::localNetwork, texts.selfTestMixed()},
        {SelfTestMedium::mixed, SelfTestMedium::mixed, texts.selfTestMixed()},
    };
    for (const Path& path : paths) {
        // Each pass replaces the former relay result, and any result, even one with an unknown
        // path, removes the waiting line. 1240 ms rounds to 1.2 s.
        state.relayResult = SelfTestResult{path.probe, path.test, 1240ms, true, 3};
        rows = selfTestRows(state, texts);
        EXPECT_EQ(find(rows, u"self-test-relay-path"_qs)->text, path.text);
        EXPECT_EQ(find(rows, u"self-test-relay-time"_qs)->text, u"Response in 1.2 s"_qs);
        EXPECT_EQ(find(rows, u"self-test-relay-waiting"_qs), nullptr);
    }

    // The rounds are still marked as stopped, which alone would offer another run. Expiry takes
    // precedence and removes that row, and a failed session uses the same error row as failed
    // checks.
    state.expired = true;
    state.sessionFailed = true;
    rows = selfTestRows(state, texts);
    EXPECT_EQ(find(rows, u"self-test-again"_qs), nullptr);
    EXPECT_EQ(find(rows, u"self-test-expired"_qs)->text, texts.selfTestExpired());
    EXPECT_EQ(find(rows, u"self-test-error"_qs)->text, texts.error_generic());
}

TEST(SelfTestRows, TheResponseTimeHasOneDecimalInTheLocale) {
    // A whole number of seconds keeps its decimal, so 2000 ms reads 2.0 and not 2. The French case
    // rounds 1260 ms up to 1.3 and writes it with a comma; only the number is checked there, not
    // the sentence.
    const SelfTestResult result{SelfTestMedium::bluetooth, SelfTestMedium::bluetooth, 2000ms};
    EXPECT_EQ(selfTestPassedText(result, english()), u"It works · Response in 2.0 s"_qs);
    const AppLocalizations french = AppLocalizations::forLocaleName(u"fr");
    EXPECT_TRUE(selfTestPassedText({SelfTestMedium::bluetooth, SelfTestMedium::bluetooth, 1260ms}, french)
                    .contains(QStringLiteral("1,3")));
}

// Stands in for the network: it counts and remembers probes but stays silent until a test calls
// reply(). Its clock is made from the test's timers, so response times and limits follow virtual
// time.
class IdleRouter final : public MeshSelfTestRouter {
public:
    explicit IdleRouter(TimerFactory& timers) : m_clock(makeProtocolClock(timers)) {}
    QCoro::Task<bool> sendSelfTest(int, SelfTestMedium medium, bool, std::uint32_t sequence, std::string token,
                                   std::optional<MeshSelfTestEvent>) override {
        ++probes;
        // A newer probe over the same medium overwrites the older one, so reply() answers the
        // latest probe of that medium.
        sent[medium] = {token, sequence};
        co_return true;
    }
    // The other phone answers the last probe over that medium, one hop each way.
    void reply(SelfTestMedium medium, int capabilities) {
        // Echoes the token and sequence of the stored probe, so that the session can match the
        // answer to its own run. A probe over that medium must have gone out first, since at()
        // throws std::out_of_range otherwise. The origin differs from identityId(), so the answer
        // does not look like the device's own.
        MeshSelfTestEvent event;
        event.origin = "other-phone";
        event.token = sent.at(medium).first;
        event.sequence = sent.at(medium).second;
        event.capabilities = capabilities;
        event.medium = medium;
        event.reply = true;
        event.testPath = medium;
        event.probeHops = 1;
        event.probePath = medium;
        Q_EMIT selfTestEvent(event);
    }
    std::map<SelfTestMedium, std::pair<std::string, std::uint32_t>> sent;
    QCoro::Task<bool> replyToSelfTest(MeshSelfTestEvent, int) override { co_return true; }
    std::vector<std::string> directLinkIds(const std::string&) const override { return {}; }
    ProtocolTime now() const override { return m_clock.now(); }
    std::string identityId() const override { return "self"; }
    int probes = 0;

private:
    ProtocolClock m_clock;
};

// The device checks with fixed answers: Bluetooth ready and permitted, no phone visible on the
// network, notifications unknown. Setting hold makes the Bluetooth check hang, to stand for a
// platform call that never returns.
class HoldingSources final : public SelfTestCheckSources {
public:
    QCoro::Task<transport::SelfTestBluetoothCheck> bluetoothCheck(CancellationToken abandoned) override {
        // Counted before the hold, so a check that hangs and is given up still counts as one read.
        ++reads;
        if (hold) {
            // Nobody completes this result, so the wait can end only through the token. The result
            // and the wait are locals of the coroutine and therefore live as long as it is
            // suspended.
            const SharedResult<transport::SelfTestBluetoothCheck> never;
            auto waiting = never.wait(abandoned);
            co_return co_await waiting;
        }
        co_return transport::SelfTestBluetoothCheck{BleAvailability::ready, true};
    }
    bool lanVisible() const override { return false; }
    int lanLinkCount() const override { return 0; }
    QCoro::Task<std::optional<bool>> notificationsPermitted(CancellationToken) override { co_return std::nullopt; }
    bool hold = false;
    int reads = 0;
};

// Joins the real session, controller and screen over the fake router and sources. The screen takes
// its texts in English, as row() does, so both sides of a comparison use the same catalogue.
class SelfTestScreenTest : public test::AsyncTest {
protected:
    SelfTestScreenTest() {
        // The window always counts as focused, which leaves the shown screen and the app's
        // lifecycle to decide whether the device may probe.
        visibility->focus = [] { return true; };
        auto run = std::make_unique<MeshSelfTestSession>(
            router, timers, [] { return 3; }, [this] { return visibility->allowed(); });
        // Taken before the session is moved into the controller. Moving a unique_ptr does not move
        // the object, so the reference remains good for as long as the controller owns the
        // session.
        MeshSelfTestSession& session = *run;
        auto controller = std::make_unique<SelfTestController>(
            []() -> QCoro::Task<void> { co_return; }, []() -> QCoro::Task<void> { co_return; },
            [this](CancellationToken token) { return gatherSelfTestLocalChecks(sources, timers, token); },
            std::move(run));
        screen = std::make_unique<SelfTestScreenController>(std::move(controller), session, visibility, nullptr,
                                                            english());
    }
    // Closes the screen while the router, the sources and the visibility still exist. The members
    // are declared in that order for the same reason: the screen is destroyed before the things it
    // uses.
    ~SelfTestScreenTest() override { screen->close(); }

    // Rebuilds the rows from the present state on every call. The pointer leads into the rows
    // member and is lost at the next call, so the tests ask again for each check instead of
    // keeping it.
    const SelfTestRow* row(QStringView key) {
        rows = selfTestRows(screen->state(), english());
        return find(rows, key);
    }

    IdleRouter router{timers};
    HoldingSources sources;
    std::shared_ptr<SelfTestVisibility> visibility = std::make_shared<SelfTestVisibility>();
    std::unique_ptr<SelfTestScreenController> screen;
    std::vector<SelfTestRow> rows;
};

TEST_F(SelfTestScreenTest, AHangingCheckFailsAfterTenSecondsAndRetryTakesThemAgain) {
    sources.hold = true;
    screen->shown();
    settle();
    EXPECT_NE(row(u"self-test-checking"), nullptr);
    EXPECT_FALSE(row(u"self-test-retry")->enabled);
    // Nine seconds leave the check running and the tenth ends it, so both sides of the limit are
    // tested. The error then takes the place of the progress row, and retry becomes usable.
    advance(9s);
    EXPECT_NE(row(u"self-test-checking"), nullptr);
    advance(1s);
    settle();
    EXPECT_EQ(row(u"self-test-checking"), nullptr);
    EXPECT_NE(row(u"self-test-error"), nullptr);
    ASSERT_TRUE(row(u"self-test-retry")->enabled);
    // The hold is lifted before the retry, or the second round would hang as well. The two reads
    // are the abandoned one and the repeated one.
    sources.hold = false;
    screen->act(QStringLiteral("self-test-retry"));
    settle();
    EXPECT_EQ(sources.reads, 2);
    EXPECT_EQ(row(u"self-test-error"), nullptr);
    EXPECT_EQ(row(u"self-test-notifications")->text, english().selfTestNotificationsHint());
}

TEST_F(SelfTestScreenTest, WithoutAReplyTheStatusTurnsToTheTimeOutAfterThirtySeconds) {
    screen->shown();
    settle();
    EXPECT_EQ(row(u"self-test-start")->label, english().selfTestStart());
    screen->act(QStringLiteral("self-test-start"));
    settle();
    // Starting sends two probes straight away, with no time advanced. The idle router leaves them
    // unanswered.
    EXPECT_EQ(router.probes, 2);
    EXPECT_EQ(row(u"self-test-status")->text, english().selfTestWaiting());
    EXPECT_EQ(row(u"self-test-start")->label, english().retryAction());
    // At 29 seconds the status still waits; the next second completes the thirty. No event ever
    // came in, so the text says that no phone was found, not that a phone failed to reply.
    advance(29s);
    settle();
    EXPECT_EQ(row(u"self-test-status")->text, english().selfTestWaiting());
    advance(1s);
    settle();
    EXPECT_EQ(row(u"self-test-status")->text, english().selfTestNoPhone());
}

TEST_F(SelfTestScreenTest, AReplyOverWiFiPassesAndOffersTheRelayTest) {
    screen->shown();
    settle();
    screen->act(QStringLiteral("self-test-start"));
    settle();
    // The time between probe and answer is purely virtual: 380 ms, which the row rounds to 0.4 s.
    advance(380ms);
    // The answer comes over Wi-Fi alone but reports both capabilities, so the run passes and the
    // missing Bluetooth answer is still pointed out.
    router.reply(SelfTestMedium::localNetwork, kSelfTestBluetoothCapability | kSelfTestLocalNetworkCapability);
    settle();
    EXPECT_EQ(row(u"self-test-start"), nullptr);
    EXPECT_NE(row(u"self-test-success"), nullptr);
    EXPECT_EQ(row(u"self-test-wifi")->text, u"It works · Response in 0.4 s"_qs);
    EXPECT_NE(row(u"self-test-wifi-only"), nullptr) << "the other phone has Bluetooth, which did not answer";
    EXPECT_NE(row(u"self-test-again"), nullptr) << "the rounds stopped once a medium passed";
    screen->act(QStringLiteral("self-test-relay"));
    settle();
    EXPECT_NE(row(u"self-test-relay-hint"), nullptr);
    EXPECT_EQ(row(u"self-test-relay-waiting")->text, english().selfTestRelayNoReply());
    // Stopping the relay test leads back to the passed state, where the relay test is offered
    // again.
    screen->act(QStringLiteral("self-test-stop-relay"));
    settle();
    EXPECT_NE(row(u"self-test-relay"), nullptr);
}

TEST_F(SelfTestScreenTest, TheRunExpiresAfterEightHours) {
    screen->shown();
    settle();
    screen->act(QStringLiteral("self-test-start"));
    settle();
    // Stops 30 seconds short of the lifetime to show that the run is still alive, then the rest
    // brings it exactly to the limit. The cast gives advance() the milliseconds it takes.
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(MeshSelfTestSession::kRunLifetime) - 30s);
    settle();
    EXPECT_EQ(row(u"self-test-expired"), nullptr);
    advance(30s);
    settle();
    EXPECT_NE(row(u"self-test-expired"), nullptr);
    EXPECT_FALSE(row(u"self-test-start")->enabled);
    // The row is disabled, but the action is also called directly here: after expiry it must not
    // send a probe even when the button is bypassed.
    const int probes = router.probes;
    screen->act(QStringLiteral("self-test-start"));
    settle();
    EXPECT_EQ(router.probes, probes);
}

TEST_F(SelfTestScreenTest, InTheBackgroundTheDeviceStopsProbingAndOnReturnChecksAgain) {
    screen->shown();
    settle();
    screen->act(QStringLiteral("self-test-start"));
    settle();
    const int probes = router.probes;
    screen->setLifecycle(AppLifecycleState::paused);
    // Checked without settling first: the permission to probe has to drop within the lifecycle
    // call itself, before another round could go out.
    EXPECT_FALSE(visibility->allowed());
    advance(60s);
    settle();
    EXPECT_EQ(router.probes, probes);
    // Counting from here shows that the return takes the checks exactly once more. They may have
    // changed while the user was away, for example in the system settings.
    const int reads = sources.reads;
    screen->setLifecycle(AppLifecycleState::resumed);
    settle();
    EXPECT_TRUE(visibility->allowed());
    EXPECT_EQ(sources.reads, reads + 1);
    advance(30s);
    settle();
    // Only an increase is asked for, since the number of rounds in those 30 seconds is not this
    // test's concern.
    EXPECT_GT(router.probes, probes);
    // Closing withdraws the permission even though the app is in the foreground.
    screen->close();
    EXPECT_FALSE(visibility->allowed());
}

class SelfTestPageTest : public test::ScreenFixture {};

TEST_F(SelfTestPageTest, ThePageTakesTheChecksThenStartsTheRun) {
    // The screen is declared after what it borrows, so it is destroyed first. The session's gate
    // holds its own share of the visibility.
    IdleRouter router(timers);
    HoldingSources sources;
    auto visibility = std::make_shared<SelfTestVisibility>();
    auto run = std::make_unique<MeshSelfTestSession>(
        router, timers, [] { return 3; }, [visibility] { return visibility->allowed(); });
    MeshSelfTestSession& session = *run;
    SelfTestScreenController screen(
        std::make_unique<SelfTestController>(
            []() -> QCoro::Task<void> { co_return; }, []() -> QCoro::Task<void> { co_return; },
            [&](CancellationToken token) { return gatherSelfTestLocalChecks(sources, timers, token); },
            std::move(run)),
        session, visibility, nullptr, english());
    load(moduleUrl("Emergency", "SelfTestPage.qml"), {360, 640},
         {{u"controller"_qs, QVariant::fromValue<QObject*>(&screen)}});
    // Nothing here calls shown(): loading the page has to do that itself, and the single read
    // below proves that it does so once.
    settleScreen();
    EXPECT_EQ(sources.reads, 1) << "the checks are taken once the page is shown";
    EXPECT_EQ(textOf(u"self-test-heading-text"_qs), u"Check that Ulvoxen works"_qs);
    EXPECT_EQ(textOf(u"self-test-bluetooth-text"_qs), u"Searching and relaying automatically"_qs);
    EXPECT_EQ(textOf(u"self-test-wifi-text"_qs), u"No Ulvoxen phone is visible on this network."_qs);
    tap(u"self-test-start-button"_qs);
    settleScreen();
    EXPECT_EQ(router.probes, 2);
    EXPECT_EQ(textOf(u"self-test-status-text"_qs), u"Looking for another phone\u2026"_qs);
    EXPECT_EQ(textOf(u"self-test-start-button"_qs), u"Retry"_qs);
    // The fixture does not know this controller, so the test closes it by hand while the router
    // and the sources are still there.
    screen.close();
}

class SelfTestScreenshotTest : public test::ScreenFixture {};

// Takes two pictures per look and expects nothing of their content; the file name joins the step
// with the name of the look.
TEST_F(SelfTestScreenshotTest, TheWaitingAndPassedScreensInEveryLook) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        // Comes before the controller is built, because the controller takes its texts from the
        // graph at that point and would otherwise show those of the look before.
        applyLook(look);
        const QString name = QString::fromLatin1(look.name);
        // Each look gets its own router, sources and session, so a pass in one does not show up in
        // the waiting picture of the next.
        IdleRouter router(timers);
        HoldingSources sources;
        auto visibility = std::make_shared<SelfTestVisibility>();
        auto run = std::make_unique<MeshSelfTestSession>(
            router, timers, [] { return 3; }, [visibility] { return visibility->allowed(); });
        MeshSelfTestSession& session = *run;
        SelfTestScreenController screen(
            std::make_unique<SelfTestController>(
                []() -> QCoro::Task<void> { co_return; }, []() -> QCoro::Task<void> { co_return; },
                [&](CancellationToken token) { return gatherSelfTestLocalChecks(sources, timers, token); },
                std::move(run)),
            session, visibility, nullptr, graphTexts(graph()));
        load(moduleUrl("Emergency", "SelfTestPage.qml"), look.size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&screen)}});
        settleScreen();
        screen.act(QStringLiteral("self-test-start"));
        settleScreen();
        saveScreenshot(u"self_test_waiting_"_qs + name);
        // A fixed virtual delay gives the passed picture the same response time, 0.4 s, in each
        // look.
        advance(420ms);
        router.reply(SelfTestMedium::localNetwork, 3);
        settleScreen();
        saveScreenshot(u"self_test_passed_"_qs + name);
        screen.close();
    }
}

}  // namespace
}  // namespace ulvox
