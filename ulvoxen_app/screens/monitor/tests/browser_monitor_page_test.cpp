// The browser monitor page in a window over a real browser monitor: a real
// reservation with the indicator over a scripted shell, the microphone
// service over a scripted recorder, a monitor peer on the scripted native
// platform and the real LAN host on a loopback address. The test frames the
// browser's requests with the browser's key and hands them to the runtime,
// as the parent page's polls reach it.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/screens/monitor/browser_monitor_screen.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox::browser_monitor_page_cases {
namespace {

// Grants or refuses by the granted flag and completes every other call at once. startStream hands
// out a fresh stream and keeps no handle to it, so the recorder itself never feeds it any sound; a
// session can start its capture but gets no audio data from here.
class Recorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return granted; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        co_return std::make_shared<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
    bool granted = true;
};

// The runtime's host: the screen's checks, virtual time and a LAN host on
// 127.0.0.8, listed as the machine's only private address.
class RuntimeHost final : public BrowserMonitorRuntimeHost {
public:
    // The timer factory is held by reference and must outlive this host. The checks are shared,
    // because the runtime that holds this host asks them again later, not just while the
    // reservation is made.
    RuntimeHost(TimerFactory& timers, std::shared_ptr<BrowserMonitorPageChecks> checks)
        : m_timers(timers), m_checks(std::move(checks)) {}
    bool allowed() override { return true; }
    bool foreground() override { return m_checks->foreground(); }
    bool routeCurrent() override { return m_checks->routeCurrent(); }
    // A constant clock: virtual time passes only through the timer factory, so nothing that
    // compares two readings of now() ever sees a difference.
    std::chrono::microseconds now() override { return std::chrono::seconds(1000); }
    QCoro::Task<bool> prepareNotifications() override { co_return true; }
    QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) override {
        const std::vector<LanInterface> listed{{"lo", {"127.0.0.8"}}};
        // The address list is copied into the callback, so the callback stays valid after this
        // coroutine and its local list are gone.
        std::shared_ptr<LanHost> host = co_await openBrowserMonitorHost(m_timers, endpoint, [listed] { return listed; });
        co_return host;
    }

private:
    TimerFactory& m_timers;
    std::shared_ptr<BrowserMonitorPageChecks> m_checks;
};

// Stands between the screen and the real reserveBrowserMonitor: it passes the reservation on
// unchanged, with the test's timers, indicators, audio service and scripted SDK filled in, and
// records what the screen asked for.
class Reserver final : public BrowserMonitorReserver {
public:
    Reserver(TimerFactory& timers, LocalMediaIndicators& indicators, AudioRecordingService& audio,
             std::shared_ptr<LocalAudioSdk> sdk)
        : m_timers(timers), m_indicators(indicators), m_audio(audio), m_sdk(std::move(sdk)) {}
    std::shared_ptr<BrowserMonitorRuntime> reserve(AppServices& services, bool video, BabyMonitorIndicatorCopy copy,
                                                   std::shared_ptr<BrowserMonitorPageChecks> checks) override {
        // Counted before the real call, so an attempt that is then refused counts as well. A count
        // of zero therefore means that the screen never got as far as asking.
        ++reservations;
        // Copied here because the original is moved into the reservation just below.
        lastCopy = copy;
        return reserveBrowserMonitor(BrowserMonitorReservation{services,
                                                               std::make_shared<RuntimeHost>(m_timers, std::move(checks)),
                                                               m_indicators, m_audio, m_sdk, m_timers, std::move(copy),
                                                               "account-1", video});
    }
    int reservations = 0;
    BabyMonitorIndicatorCopy lastCopy;

private:
    TimerFactory& m_timers;
    LocalMediaIndicators& m_indicators;
    AudioRecordingService& m_audio;
    std::shared_ptr<LocalAudioSdk> m_sdk;
};

// The screen's view of its surroundings as plain flags. Changing a flag sends no notice: a test
// that wants the screen to react must also call routeChanged() or lifecycleChanged() on it.
class ScriptedHost final : public BrowserMonitorScreenHost {
public:
    bool routeCurrent() const override { return current; }
    bool hasForegroundFocus() const override { return focused; }
    void popRoute() override {
        ++pops;
        // Runs inside the pop itself, so a test can record the state at that very moment instead
        // of the state after everything has settled.
        if (onPop) onPop();
    }
    bool current = true;
    bool focused = true;
    int pops = 0;
    std::function<void()> onPop;
};

class BrowserMonitorPageTest : public test::ScreenFixture {
protected:
    BrowserMonitorPageTest() {
        // The native side of the indicator. releaseFails is read on every call, so a test can
        // reserve normally and let only the later release fail; the exception reaches whoever
        // awaits the channel call.
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [this](std::string method, Value) -> QCoro::Task<Value> {
            if (method == "state") co_return Value(true);
            if (method == "release") {
                if (releaseFails) throw StateError("Indicator release failed");
                co_return Value();
            }
            co_return Value(true);
        });
        indicators->initialize();
        // Must be set before the first session starts, as the SDK calls it for its connections. It
        // gives the connection a finished local description, so no real candidate gathering is
        // needed.
        sdk->onConnection = [](test::ScriptedConnection& connection) {
            std::string sdp = test::testDescription(true, false);
            const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
            // Puts a candidate line directly behind the rtpmap line. That line is 27 characters
            // with its line end, so if it begins at offset p the candidate goes in at p + 27. The
            // description has to contain exactly this text, since the result of find is used as it
            // is.
            sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(1, "127.0.0.1") + "\r\n");
            connection.gatheredLocal = sdp;
        };
    }

    // The order matters: the placeholder page first takes the QML bindings off the screen, then
    // the screen is disposed, then a session still in the registry is removed. Only after the
    // remaining work has run are the screen object and the audio service let go, and the fixture's
    // own teardown comes last.
    void TearDown() override {
        load(moduleUrl("Home", "PlaceholderPage.qml"), {480, 800},
             {{QStringLiteral("pageName"), QStringLiteral("Home")}});
        if (screen) run(screen->dispose());
        if (graph().contains<BrowserMonitorRuntime>()) run(graph().remove<BrowserMonitorRuntime>());
        drain();
        screen.reset();
        test::runTask(audio->onClose());
        ScreenFixture::TearDown();
    }

    // May be called more than once in a test, as the screenshots do for each look. Each call
    // leaves one live screen with its page loaded and settled.
    void show(QSize size = {480, 800}, const AppLocalizations& texts = test::englishTexts()) {
        if (screen) {
            // The old page goes before the screen it shows.
            load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Home")}});
            run(screen->dispose());
        }
        // The new screen is built while the disposed old one still exists; the assignment then
        // deletes the old one. By now the placeholder is loaded, so no page refers to it.
        screen = std::make_unique<BrowserMonitorScreen>(graph(), reserver, host, texts);
        load(moduleUrl("Monitor", "BrowserMonitorPage.qml"), size,
             {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(screen.get())}});
        settleScreen();
    }

    // Only valid while the screen holds a session, so after create() or a successful tap on the
    // create button. A closed session can still be read here until the screen lets go of it.
    BrowserMonitorRuntime& runtime() { return *screen->runtime(); }

    // Takes the screen to the invitation stage by awaiting its steps directly, without the button.
    // A failed ASSERT returns from this helper only, not from the calling test; the same goes for
    // the helpers below.
    void create() {
        // A new session counts the parent page's requests from one again.
        sequence = 1;
        run(screen->createSteps());
        drain();
        ASSERT_TRUE(screen->runtime());
        ASSERT_EQ(runtime().stage(), BrowserMonitorStage::invitation);
        settleScreen();
    }

    void drain() {
        // One round is not enough, because a resumed coroutine may post new work for the next one.
        // Eight is a fixed bound, not a wait for a condition; the loops in reachStarting and
        // reachActive call this up to eight times, 64 rounds, until their condition holds.
        for (int i = 0; i < 8; ++i) {
            settle();
            QCoreApplication::processEvents();
        }
    }

    // The next request as the parent page frames it.
    Bytes frame(std::uint8_t kind, const Bytes& payload = {}) {
        const auto& wire = runtime().wire();
        // The layout is three leading bytes with the kind last, the decoded session id, four
        // 32-bit numbers, the payload and the tag. The sequence must be the next one of this
        // session, so every call uses one up, whether or not the frame is accepted.
        Bytes out{1, 1, kind};
        const Bytes id = base64Decode(wire.sessionId());
        out.insert(out.end(), id.begin(), id.end());
        time += 10;
        // Sequence, upper and lower half of the time, and payload length, in that order. The
        // braces guarantee evaluation from left to right.
        for (const std::uint32_t v : {sequence++, static_cast<std::uint32_t>(time >> 32),
                                      static_cast<std::uint32_t>(time), static_cast<std::uint32_t>(payload.size())}) {
            // Highest byte first. The first frame has sequence 1 and time 10, so with an empty
            // payload these sixteen bytes are 00 00 00 01, 00 00 00 00, 00 00 00 0a and 00 00 00
            // 00.
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
        }
        out.insert(out.end(), payload.begin(), payload.end());
        // The length is given because the label contains two zero bytes, which count: 26
        // characters, a zero, "frame" and another zero make 33. Without the length the string
        // would end at the first zero and the tag would not match.
        const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), out.begin(), out.end());
        // The tag covers the label and the whole frame so far, but only the frame and the tag are
        // sent; the receiver has to add the label itself. The key is the one for the direction to
        // the monitor.
        const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

    // Returns whether the runtime gave an answer at all, not what the answer says. The drain lets
    // the work set off by the request finish before the caller looks at the stage.
    bool send(std::uint8_t kind, const Bytes& payload = {}) {
        const auto answer = run(runtime().receiveRequest(frame(kind, payload)));
        drain();
        return answer.has_value();
    }

    void reachComparison() {
        create();
        joinAndAnswer();
    }

    // The parent page's join and its answer.
    void joinAndAnswer() {
        ASSERT_TRUE(send(1, base64Decode(runtime().wire().sessionId())));
        std::string sdp = test::testDescription(false, false);
        const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
        sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(7, "192.168.1.30") + "\r\n");
        ASSERT_TRUE(send(3, toBytes(sdp)));
        ASSERT_EQ(runtime().stage(), BrowserMonitorStage::comparison);
        settleScreen();
    }

    // Sends the first poll, kind 4, since the start button stays disabled until one has arrived.
    // The loop then waits for the scripted SDK to see a connection and ends at once if the list
    // already has one.
    void reachStarting() {
        reachComparison();
        ASSERT_TRUE(send(4));
        settleScreen();
        ASSERT_TRUE(screen->canStart());
        tap(QStringLiteral("browserMonitorStart"));
        for (int i = 0; i < 8 && sdk->connections.empty(); ++i) drain();
        ASSERT_FALSE(sdk->connections.empty());
        ASSERT_EQ(runtime().stage(), BrowserMonitorStage::starting);
    }

    void reachActive() {
        reachStarting();
        // The session counts as active only with both halves in place: the capture has to have
        // started, and the scripted connection has to report that it is connected.
        for (int i = 0; i < 8 && !runtime().capture()->captureStarted(); ++i) drain();
        sdk->connections.front()->events->connectionState(NativeConnectionState::connected);
        drain();
        ASSERT_EQ(runtime().stage(), BrowserMonitorStage::active);
        settleScreen();
    }

    // Which of the page's parts show.
    std::vector<std::string> shown() const {
        std::vector<std::string> names;
        for (const char* name : {"browserMonitorHint", "browserMonitorWarning", "browserMonitorVideo",
                                 "browserMonitorStopped", "browserMonitorCreate", "browserMonitorEntry",
                                 "browserMonitorInvitationCode", "browserMonitorCompare", "browserMonitorComparisonCode",
                                 "browserMonitorWait", "browserMonitorStart", "browserMonitorStatus", "browserMonitorStop",
                                 "browserMonitorError"}) {
            if (shows(QString::fromLatin1(name))) names.emplace_back(name);
        }
        return names;
    }

    using Names = std::vector<std::string>;

    // The order of these members counts. The reserver takes references to the indicators and the
    // audio service, so both come before it, and the screen comes after the reserver and the host
    // so that it is destroyed first.
    test::TemporaryFolder folder;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::unique_ptr<AudioRecordingService> audio = std::make_unique<AudioRecordingService>(
        graph(), recorder, fixedAudioDirectory(folder.file("audio")), timers, [] { return 1; });
    PlatformChannels channels;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    Reserver reserver{timers, *indicators, *audio, sdk};
    ScriptedHost host;
    bool releaseFails = false;
    std::unique_ptr<BrowserMonitorScreen> screen;
    std::uint32_t sequence = 1;
    // Grows by 10 with each frame and, unlike the sequence, is not reset by create(), so the
    // parent's clock never runs backwards, even across sessions.
    std::uint64_t time = 0;
};

// Sends the join and the answer by hand instead of through joinAndAnswer(), because the page has
// to be looked at between the two.
TEST_F(BrowserMonitorPageTest, WalksFromTheCodeToTheComparisonAndTheSession) {
    show();
    EXPECT_EQ(shown(), (Names{"browserMonitorHint", "browserMonitorWarning", "browserMonitorVideo",
                              "browserMonitorCreate"}));
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorCreate")), test::englishTexts().babyMonitorBrowserCreate());

    tap(QStringLiteral("browserMonitorCreate"));
    drain();
    ASSERT_TRUE(screen->runtime());
    ASSERT_EQ(runtime().stage(), BrowserMonitorStage::invitation);
    settleScreen();
    // The indicator's texts must come from the screen's own localization, as the native side shows
    // them outside the page.
    EXPECT_EQ(reserver.lastCopy.title, test::englishTexts().babyMonitorTitle().toStdString());
    EXPECT_EQ(reserver.lastCopy.stop, test::englishTexts().talkieLiveStop().toStdString());
    EXPECT_EQ(shown(), (Names{"browserMonitorEntry", "browserMonitorInvitationCode", "browserMonitorStop"}));
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorInvitationCode")),
              QString::fromStdString(runtime().invitationCode().value()));

    ASSERT_TRUE(send(1, base64Decode(runtime().wire().sessionId())));
    settleScreen();
    EXPECT_EQ(shown(), (Names{"browserMonitorStatus", "browserMonitorStop"})) << "joined: no code any more";
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorStatus")), test::englishTexts().babyMonitorBrowserWaiting());

    std::string sdp = test::testDescription(false, false);
    const std::string rtpmap = "a=rtpmap:111 opus/48000/2\r\n";
    sdp.insert(sdp.find(rtpmap) + rtpmap.size(), "a=" + test::testCandidate(7, "192.168.1.30") + "\r\n");
    ASSERT_TRUE(send(3, toBytes(sdp)));
    settleScreen();
    EXPECT_EQ(shown(), (Names{"browserMonitorCompare", "browserMonitorComparisonCode", "browserMonitorWait",
                              "browserMonitorStart", "browserMonitorStop"}));
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorComparisonCode")),
              QString::fromStdString(runtime().comparisonCode().value()));
    EXPECT_FALSE(item(QStringLiteral("browserMonitorStart"))->isEnabled()) << "no poll yet";

    ASSERT_TRUE(send(4));
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("browserMonitorWait")));
    EXPECT_TRUE(item(QStringLiteral("browserMonitorStart"))->isEnabled());
}

TEST_F(BrowserMonitorPageTest, ShowsTheActiveSessionAndStopsItWithStop) {
    show();
    reachActive();
    EXPECT_EQ(shown(), (Names{"browserMonitorStatus", "browserMonitorStop"}));
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorStatus")), test::englishTexts().babyMonitorMicrophone());

    tap(QStringLiteral("browserMonitorStop"));
    drain();
    settleScreen();
    // The screen keeps the closed session, so its stage can still be read while the page already
    // offers a new code.
    EXPECT_EQ(runtime().stage(), BrowserMonitorStage::closed);
    EXPECT_EQ(shown(), (Names{"browserMonitorHint", "browserMonitorWarning", "browserMonitorVideo",
                              "browserMonitorStopped", "browserMonitorCreate"}));
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorStopped")), test::englishTexts().babyMonitorStopped());
}

TEST_F(BrowserMonitorPageTest, ShowsEachErrorByItsKind) {
    const AppLocalizations& t = test::englishTexts();
    // The exception pointer keeps the concrete type of the error, which is what selects the text
    // on the page.
    struct Case {
        const char* name;
        std::exception_ptr error;
        QString text;
    };
    const std::vector<Case> cases{
        {"camera", std::make_exception_ptr(BabyMonitorCameraRequired{}), t.babyMonitorCameraPermission()},
        {"video", std::make_exception_ptr(BabyMonitorVideoUnavailable{}), t.babyMonitorVideoLocal()},
        {"notifications", std::make_exception_ptr(BabyMonitorNotificationRequired{}), t.babyMonitorNotifications()},
        {"microphone", std::make_exception_ptr(BabyMonitorMicrophoneRequired{}), t.babyMonitorBrowserMicrophone()},
        {"other", std::make_exception_ptr(StateError("Local browser monitor address unavailable")),
         t.babyMonitorBrowserLocalError()},
    };
    show();
    int reservations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each new code first removes the closed session of this screen.
        create();
        // Expects 1 on the first pass and 5 on the last, so a pass that reused the closed session
        // instead of reserving anew would fail here.
        EXPECT_EQ(reserver.reservations, ++reservations);
        runtime().fail(c.error);
        drain();
        settleScreen();
        EXPECT_EQ(runtime().stage(), BrowserMonitorStage::closed);
        EXPECT_EQ(textOf(QStringLiteral("browserMonitorError")), c.text);
        EXPECT_FALSE(shows(QStringLiteral("browserMonitorStopped"))) << "an error, not a normal stop";
        EXPECT_TRUE(item(QStringLiteral("browserMonitorCreate"))->isEnabled());
    }
}

TEST_F(BrowserMonitorPageTest, ARefusedReservationShowsTheLocalErrorAndMayBeRetried) {
    // Takes the one indicator before the screen does, so the screen's own reservation is refused.
    auto other = indicators->reserve("account-1", true, {}, "OtherOtherOtherOtherOthe");
    ASSERT_TRUE(other);
    show();
    tap(QStringLiteral("browserMonitorCreate"));
    drain();
    settleScreen();
    EXPECT_TRUE(screen->failed());
    EXPECT_FALSE(graph().contains<BrowserMonitorRuntime>());
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorError")), test::englishTexts().babyMonitorBrowserLocalError());
    EXPECT_TRUE(item(QStringLiteral("browserMonitorCreate"))->isEnabled());

    run(test::awaitResult(other->releaseAfterMediaStopped()));
    // The same screen tries again once the indicator is free, and the success has to clear the
    // earlier error.
    create();
    EXPECT_FALSE(screen->failed());
    EXPECT_FALSE(shows(QStringLiteral("browserMonitorError")));
}

// Focus, route and lifecycle are checked one at a time. Each is put back before the next one
// changes, so every refusal has a single cause. The steps are called directly, so a disabled
// button cannot be what stops them.
TEST_F(BrowserMonitorPageTest, NothingIsCreatedOutOfTheForeground) {
    show();
    host.focused = false;
    run(screen->createSteps());
    EXPECT_EQ(reserver.reservations, 0);
    host.focused = true;
    host.current = false;
    run(screen->createSteps());
    EXPECT_EQ(reserver.reservations, 0);
    host.current = true;
    screen->lifecycleChanged(AppLifecycleState::paused);
    run(screen->createSteps());
    EXPECT_EQ(reserver.reservations, 0);
}

TEST_F(BrowserMonitorPageTest, TheBackgroundWithdrawsAStartButAnInactiveStateDoesNot) {
    show();
    reachStarting();
    screen->lifecycleChanged(AppLifecycleState::inactive);
    drain();
    EXPECT_EQ(runtime().stage(), BrowserMonitorStage::starting) << "a system dialog over the app";
    screen->lifecycleChanged(AppLifecycleState::resumed);
    screen->lifecycleChanged(AppLifecycleState::hidden);
    drain();
    EXPECT_EQ(runtime().stage(), BrowserMonitorStage::closed);
}

TEST_F(BrowserMonitorPageTest, LeavingStopsTheSessionBeforeTheRoutePops) {
    show();
    reachActive();
    // Leaving drops the session from the registry; this extra owner keeps it alive so that the
    // callback can still read its stage.
    const std::shared_ptr<BrowserMonitorRuntime> held = screen->runtime();
    // Both flags start at the opposite of the expected value, so the test also fails if the
    // callback never runs.
    bool stoppedAtPop = false;
    bool registeredAtPop = true;
    host.onPop = [&] {
        stoppedAtPop = held->stage() == BrowserMonitorStage::closed;
        registeredAtPop = graph().contains<BrowserMonitorRuntime>();
    };
    EXPECT_FALSE(screen->canPop());
    screen->leave();
    drain();
    EXPECT_EQ(host.pops, 1);
    EXPECT_TRUE(stoppedAtPop);
    EXPECT_FALSE(registeredAtPop) << "leaving removes the session from the registry";
    EXPECT_TRUE(screen->canPop());
    EXPECT_EQ(indicators->current(), nullptr) << "the indicator went back";
}

TEST_F(BrowserMonitorPageTest, AFailingStopKeepsTheScreenAndTheNextBackLeaves) {
    show();
    reachActive();
    releaseFails = true;
    screen->leave();
    drain();
    settleScreen();
    EXPECT_EQ(host.pops, 0) << "the screen stays";
    EXPECT_FALSE(screen->canPop());
    EXPECT_FALSE(screen->leaving());
    EXPECT_EQ(textOf(QStringLiteral("browserMonitorError")), test::englishTexts().babyMonitorBrowserLocalError());

    // The release still fails this time, yet the second attempt pops the route: one failed stop
    // may hold the user back once, but not for good.
    screen->leave();
    drain();
    EXPECT_EQ(host.pops, 1);
    EXPECT_TRUE(screen->canPop());
}

TEST_F(BrowserMonitorPageTest, ARouteOverTheScreenWithdrawsTheSession) {
    show();
    create();
    host.current = false;
    // The flag alone tells the screen nothing; this call makes it look at the route again.
    screen->routeChanged();
    drain();
    EXPECT_EQ(runtime().stage(), BrowserMonitorStage::closed);
}

TEST_F(BrowserMonitorPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // A look whose locale cannot be parsed or found falls back to English rather than ending
        // the run. The lambda is called on the spot so that the result can be const.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        show(look.size, texts);
        saveScreenshot(QStringLiteral("browser_monitor_idle") + suffix);
        create();
        saveScreenshot(QStringLiteral("browser_monitor_invitation") + suffix);
        joinAndAnswer();
        saveScreenshot(QStringLiteral("browser_monitor_comparison") + suffix);
        // Removes this look's session before the next pass replaces the screen, so each look
        // starts from an empty registry and its idle picture shows no earlier session.
        run(graph().remove<BrowserMonitorRuntime>());
        drain();
    }
}

}  // namespace
}  // namespace ulvox::browser_monitor_page_cases
