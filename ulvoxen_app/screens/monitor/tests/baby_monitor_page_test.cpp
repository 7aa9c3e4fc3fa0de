// The baby monitor page in a window over a real session runtime: a real
// controller (monitor or listener, as the user chooses) over a real
// control, a real media indicator over a scripted shell, the listener's
// peer on the scripted native platform and a scripted video renderer. The
// other device is a bare control the test drives; the test carries the
// signals between the two. The installation and the dialogs are scripted.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QImage>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"
#include "ulvoxen_app/media/live/testing/scripted_native.h"
#include "ulvoxen_app/media/live/testing/scripted_video_renderer.h"
#include "ulvoxen_app/monitor/baby_monitor_alarm.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_controller.h"
#include "ulvoxen_app/monitor/baby_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_screen.h"
#include "ulvoxen_app/screens/monitor/baby_monitor_screens.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/sharing/app_invitation_page_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox::baby_monitor_page_cases {
namespace {

using namespace std::chrono_literals;
// Both controls, the monitor's invitation and the codes the tests build share this one session id,
// so a code made here matches the session. The two identities act as senders: a signal handed to a
// control must come from the id that control was built with as its peer.
const std::string kMonitorSession = "SessionSessionSessionSes";
const std::string kMonitorId = "monitor-identity";
const std::string kListenerId = "listener-identity";
namespace cap = babyMonitorCapability;

// One device's control host: what it sends is kept for the test to carry.
class DeviceHost final : public BabyMonitorControlHost {
public:
    explicit DeviceHost(std::chrono::microseconds& clock) : m_clock(&clock) {}
    // The signal is kept before the check, so a send that fails because the contact is no longer
    // current still leaves its signal in sent, and pump() carries it like the others.
    QCoro::Task<void> send(BabyMonitorSignal signal, std::function<bool()> current) override {
        sent.push_back(signal);
        if (!current()) throw StateError("Monitor contact unavailable");
        co_return;
    }
    bool allowed() override { return true; }
    bool foreground() override { return true; }
    bool directRoute() override { return false; }
    std::optional<int> battery() override { return battery_; }
    std::chrono::microseconds now() override { return *m_clock; }
    std::vector<BabyMonitorSignal> sent;
    std::optional<int> battery_ = 64;

private:
    std::chrono::microseconds* m_clock;
};

// The two devices' controls: the screen's device and the bare other one.
struct Devices {
    // Both hosts hold a pointer to this clock, so it is declared before them and a Devices must
    // stay where it was built: a copy's hosts would still read the first one's time. It stays at
    // zero, as the tests move the fixture's timers and not this value.
    std::chrono::microseconds clock{0};
    DeviceHost monitorHost{clock};
    DeviceHost listenerHost{clock};
    std::unique_ptr<BabyMonitorControl> monitor;
    std::unique_ptr<BabyMonitorControl> listener;

    // Builds both controls afresh for a new session and empties what the old ones sent. The
    // fixture counts how much of each list it has carried, so whoever calls this after signals
    // were carried must set those counts back to zero too.
    void make() {
        // The bits both sides hold. The roles differ in the rest: the monitor adds live audio and
        // noise alerts, the listener adds listening.
        const std::int64_t outputs = cap::record | cap::returnVoice | cap::calmingSound;
        monitorHost.sent.clear();
        listenerHost.sent.clear();
        monitor = std::make_unique<BabyMonitorControl>(BabyMonitorRole::monitor, kMonitorSession, kListenerId,
                                                       cap::liveAudio | cap::noiseAlerts | outputs, monitorHost);
        listener = std::make_unique<BabyMonitorControl>(BabyMonitorRole::listener, kMonitorSession, kMonitorId,
                                                        cap::listen | outputs, listenerHost);
    }
};

class SessionPort final : public BabyMonitorSessionPort {
public:
    // Keeps the handler so that pump() can play the network and call it directly. The second
    // callback is dropped, and the subscription returned knows nothing of this port: onSignal
    // stays set until the next listen() replaces it.
    std::shared_ptr<transport::FeatureSubscription> listen(OnSignal signal, std::function<void()>) override {
        onSignal = std::move(signal);
        return std::make_shared<transport::FeatureSubscription>();
    }
    bool allowed() override { return true; }
    bool directOutputAvailable() override { return false; }
    OnSignal onSignal;
};

class Battery final : public BatterySource {
public:
    QCoro::Task<BatteryReading> read() override { co_return BatteryReading{55, false}; }
    QCoro::Task<void> dispose() override { co_return; }
};

// A capture whose steps all succeed at once and never ask their Check, so the monitor's path
// depends on the controller and the hooks alone.
class Capture final : public BabyMonitorCaptureBackend {
public:
    bool available() override { return true; }
    QCoro::Task<void> showIndicator(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> startCapture(BabyMonitorDelivery, Check) override { co_return; }
    QCoro::Task<void> stopCapture() override { co_return; }
    QCoro::Task<void> hideIndicator() override { co_return; }
};

// The session's hooks: the runtime's, the controller's and the listener's
// steps, with the permission step the test may hold or fail.
class Hooks final : public BabyMonitorRuntimeHooks, public BabyMonitorControllerHooks, public BabyMonitorListening {
public:
    // False until install() has handed over the screen's own check, so a session cannot count as
    // in the foreground before a screen stands behind it.
    bool foreground() override { return screenForeground && screenForeground(); }
    // The order matters to the tests. The request is counted first, so it is seen while the step
    // is still held; a scripted error comes next and wins over the validity check; validity is
    // asked last, after the hold, so a page sent to the background during the prompt ends in the
    // StateError and not in a start.
    QCoro::Task<void> preparePermissions(AsyncCheck valid) override {
        ++permissionRequests;
        if (holdPermissions) co_await *holdPermissions;
        if (permissionError) std::rethrow_exception(permissionError);
        if (!co_await valid()) throw StateError("Monitor purpose retired");
    }
    // A throw here stands for a shell that cannot notify; the page then has to show its alarm
    // error instead of losing the alarm silently.
    QCoro::Task<bool> showAlarm(BabyMonitorAlarm, Check) override {
        if (alarmFails) throw StateError("Notification channel broken");
        co_return true;
    }
    QCoro::Task<void> clearAlarms(std::optional<BabyMonitorAlarm>) override { co_return; }
    // A constant, so whatever the session stamps with this time reads the same in each run.
    QDateTime localNow() override { return QDateTime(QDate(2026, 12, 31), QTime(14, 5)); }
    void receivedNoise() override {
        if (runtime) runtime->receivedNoise();
    }
    // Presents through the runtime's own indicator, and so over the platform channel the fixture
    // scripts. Before build() has set the runtime there is nothing to present, and the step simply
    // succeeds.
    QCoro::Task<void> presentListening(Check current) override {
        if (runtime) co_await runtime->indicator().present("Listening", false, current, true, false, "Stop", "Stopping", "Baby monitor");
    }
    QCoro::Task<void> releaseListening() override { co_return; }
    // Hands the step back to the screen, which owns the video output. The function is empty until
    // install() stores it.
    QCoro::Task<void> closeVideoOutput() override {
        if (closeVideo) co_await closeVideo();
    }

    std::function<bool()> screenForeground;
    std::function<QCoro::Task<void>()> closeVideo;
    std::optional<SharedResult<void>> holdPermissions;
    std::exception_ptr permissionError;
    int permissionRequests = 0;
    bool alarmFails = false;
    // Not owned. The runtime is held by the shared pointer that build() returns and registers; a
    // shared pointer here would keep it alive after its removal from the services. Each build()
    // points this at the new runtime.
    BabyMonitorRuntime* runtime = nullptr;
};

// The session as the feature installation builds it, for the role asked.
class Feature final : public BabyMonitorFeaturePort {
public:
    explicit Feature(TimerFactory& timers) : m_timers(timers) {}

    bool entryAvailable(AppServices&, const std::string& contact) override { return contact == kMonitorId && available; }
    // Records its arguments before it waits or fails, so a test can check them even when the
    // installation is held or refused. The scripted error comes before anything is built, so a
    // failed installation leaves no runtime registered. The hooks get the screen's callbacks
    // before build(), because the controller and the runtime made there work through these hooks.
    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> install(AppServices& services, BabyMonitorIndicatorCopy copy,
                                                             std::function<QCoro::Task<void>()> closeVideoOutput,
                                                             Check foreground, std::optional<BabyMonitorQr> invitation,
                                                             ReceivedTrack received, std::string peerId,
                                                             BabyMonitorRole role) override {
        ++installs;
        receivedTrack = std::move(received);
        lastCopy = copy;
        lastInvitation = invitation;
        lastPeer = peerId;
        if (holdInstall) co_await *holdInstall;
        if (installError) std::rethrow_exception(installError);
        // Only the listener needs a code. The monitor issues its own in build(), so for that role
        // the invitation stays empty.
        if (role == BabyMonitorRole::listener && !invitation) throw ArgumentError("Baby monitor requires its matching invitation");
        hooks.screenForeground = foreground;
        hooks.closeVideo = closeVideoOutput;
        co_return co_await build(services, role);
    }
    std::unique_ptr<LocalVideoRenderer> makeVideoRenderer() override {
        return std::make_unique<test::ScriptedVideoRenderer>();
    }
    QImage frameOf(const LocalVideoRenderer&) override { return {}; }
    std::shared_ptr<MonitorRecordingStore> recordStore(AppServices&) override { return store; }
    TimerFactory& timers() override { return m_timers; }

    // Builds from the inside out: the role's capture or peer, the controller over it, then the
    // runtime over the controller. The runtime and the controller receive plain pointers and
    // references to this object's members, so the Feature has to outlive every runtime it returns.
    QCoro::Task<std::shared_ptr<BabyMonitorRuntime>> build(AppServices& services, BabyMonitorRole role) {
        BabyMonitorController::Resources resources;
        BabyMonitorControl* control = nullptr;
        if (role == BabyMonitorRole::monitor) {
            // The foreground is asked through the hooks on each call, so the capture sees the
            // screen's state of that moment and not the one at building time.
            capture = std::make_unique<BabyMonitorCapture>(
                captureBackend, [] { return true; }, [this] { return hooks.foreground(); }, [] { return false; });
            resources.capture = capture.get();
            // The session id is fixed and only kListenerId is accepted as the other side. The code
            // on the page is therefore predictable: it equals BabyMonitorQr(kMonitorId,
            // kMonitorSession).encode().
            resources.invitation = BabyMonitorInvitation(
                kMonitorId, [](const std::string& contact) { return contact == kListenerId; }, [] { return true; },
                [this] { return pair->clock; }, [] { return kMonitorSession; });
            control = pair->monitor.get();
        } else {
            // The listener gets a peer and the listening steps in place of a capture and an
            // invitation, and its control is the listener half of the pair; the monitor half is
            // then the bare device that the test drives.
            peer = std::make_unique<LocalAudioPeer>([] { return true; }, LocalAudioRole::listener, sdk, m_timers);
            resources.peer = peer.get();
            resources.listening = &hooks;
            control = pair->listener.get();
        }
        controller = std::make_unique<BabyMonitorController>(*control, port, hooks, resources);
        BabyMonitorRuntime::Parts parts;
        parts.battery = &battery;
        parts.controller = controller.get();
        parts.port = &port;
        parts.indicator = indicators->reserve("account-1", role == BabyMonitorRole::monitor, [] () -> QCoro::Task<void> { co_return; },
                                              kMonitorSession);
        auto runtime = std::make_shared<BabyMonitorRuntime>(std::move(parts), hooks, m_timers);
        // Set before the runtime is returned, so noise or a listening indicator that arrives early
        // already finds its runtime.
        hooks.runtime = runtime.get();
        // Tests read this registration to learn whether a session still exists: a page that was
        // left properly has removed it from the graph.
        services.registerService<BabyMonitorRuntime>(runtime);
        co_return runtime;
    }

    bool available = true;
    // The screen's handler of the listener's received tracks.
    ReceivedTrack receivedTrack;
    int installs = 0;
    BabyMonitorIndicatorCopy lastCopy;
    std::optional<BabyMonitorQr> lastInvitation;
    std::string lastPeer;
    std::optional<SharedResult<void>> holdInstall;
    std::exception_ptr installError;
    // Null by default, which hides the page's entry to the recordings; a test that wants the entry
    // sets a store before it calls show().
    std::shared_ptr<MonitorRecordingStore> store;
    Hooks hooks;
    SessionPort port;
    Battery battery;
    Capture captureBackend;
    Devices* pair = nullptr;
    std::shared_ptr<LocalMediaIndicators> indicators;
    std::shared_ptr<test::ScriptedSdk> sdk = std::make_shared<test::ScriptedSdk>();
    // The capture, the peer and the controller come after the hooks, the port and the sdk they
    // use. Members are destroyed in reverse order, so the controller goes first and what it points
    // to is still there.
    std::unique_ptr<BabyMonitorCapture> capture;
    std::unique_ptr<LocalAudioPeer> peer;
    std::unique_ptr<BabyMonitorController> controller;

private:
    TimerFactory& m_timers;
};

class ScriptedHost final : public BabyMonitorScreenHost {
public:
    bool routeCurrent() const override { return current; }
    bool hasForegroundFocus() const override { return focused; }
    void popRoute() override { ++pops; }
    // The message is recorded before the hold, so a test can read it while the dialog is open. The
    // answer is read after the hold, so a test may still choose it then, as the progress bar test
    // does when it sets false before completing.
    QCoro::Task<bool> confirm(QString, QString message, std::optional<QString>) override {
        asked.push_back(message);
        if (holdConfirm) co_await *holdConfirm;
        co_return answer;
    }
    QCoro::Task<bool> confirmDeletion() override { co_return true; }
    // The picture stays set after it was picked, so a second tap on the gallery gives the same one
    // again.
    QCoro::Task<std::optional<QString>> pickPicture(bool) override {
        std::optional<QString> given = picture;
        co_return given;
    }
    // Serves the camera and the gallery alike. The scan is counted before the hold and its result
    // read after it, so a null result means that the picture or the camera gave no code.
    QCoro::Task<std::optional<QString>> scanQr(QString) override {
        ++scans;
        if (holdScan) co_await *holdScan;
        std::optional<QString> given = scanned;
        co_return given;
    }
    QCoro::Task<void> openNotificationSettings() override { co_return; }
    QCoro::Task<void> openRecordings(std::shared_ptr<MonitorRecordingStore>) override {
        ++recordingsOpened;
        co_return;
    }
    QCoro::Task<std::optional<MonitorRecording>> openPreview(std::shared_ptr<MonitorRecordingStore>,
                                                             MonitorRecording) override {
        co_return std::nullopt;
    }

    bool current = true;
    bool focused = true;
    int pops = 0;
    bool answer = true;
    std::optional<SharedResult<void>> holdConfirm;
    std::vector<QString> asked;
    std::optional<QString> picture;
    std::optional<QString> scanned;
    std::optional<SharedResult<void>> holdScan;
    int scans = 0;
    int recordingsOpened = 0;
};

class BabyMonitorPageTest : public test::ScreenFixture {
protected:
    // The channel's handler is set before the indicators are initialized, so a call they make
    // while starting already has an answer. The handler reads releaseFails on each call, which
    // lets a test break the release in the middle of a session and mend it later.
    BabyMonitorPageTest() {
        pair.make();
        feature.pair = &pair;
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [this](std::string method, Value) -> QCoro::Task<Value> {
            if (method == "state") co_return Value(true);
            if (method == "release" && releaseFails) throw StateError("Indicator release failed");
            co_return Value(true);
        });
        feature.indicators = std::make_shared<LocalMediaIndicators>(channels, true);
        feature.indicators->initialize();
    }

    // Undoes a test in the order of use: first the page that is bound to the screen, then the
    // screen, then the runtime, then the peer, and the base fixture last. Disposing of the screen
    // while its page is still loaded would leave the page bound to an object that is going away.
    void TearDown() override {
        load(moduleUrl("Home", "PlaceholderPage.qml"), {480, 800},
             {{QStringLiteral("pageName"), QStringLiteral("Home")}});
        // A test may end with the release still failing; without this the disposal below would
        // meet that same failure.
        releaseFails = false;
        if (screen) run(screen->dispose());
        if (graph().contains<BabyMonitorRuntime>()) run(graph().remove<BabyMonitorRuntime>());
        drain();
        screen.reset();
        if (feature.peer) run(awaitPeer());
        ScreenFixture::TearDown();
    }

    // Waits until the listener's peer has closed. An error from closing is swallowed, because this
    // is cleanup after the test's checks and must not turn their result.
    QCoro::Task<void> awaitPeer() {
        try {
            co_await feature.peer->close();
        } catch (...) {
        }
    }

    // Opens the page, and on a second call in one test first takes the earlier session down as
    // TearDown() does. The controls and the peer start anew, but the scripts do not: holds,
    // errors, answers and counts set in host and feature carry over into the next page.
    void show(QSize size = {480, 800}, const AppLocalizations& texts = test::englishTexts()) {
        if (screen) {
            load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("Home")}});
            run(screen->dispose());
            if (graph().contains<BabyMonitorRuntime>()) run(graph().remove<BabyMonitorRuntime>());
            drain();
            if (feature.peer) run(awaitPeer());
            feature.peer.reset();
            pair.make();
            // The new hosts start with empty lists. With a count left at 3, pump() would take the
            // first three signals of the new session as already carried, and the two devices would
            // never meet.
            toListener = toMonitor = 0;
        }
        // The page is always opened for kMonitorId, whichever role is chosen later, so the
        // installation receives that id as its peer in both roles.
        screen = std::make_unique<BabyMonitorScreen>(graph(), feature, host, timers, QString::fromStdString(kMonitorId),
                                                     QStringLiteral("Ana Lee"), texts);
        load(moduleUrl("Monitor", "BabyMonitorPage.qml"), size,
             {{QStringLiteral("screen"), QVariant::fromValue<QObject*>(screen.get())}});
        settleScreen();
    }

    // Coroutine steps resume one another through the event loop, so one pass may only bring the
    // next step into the queue. The number of passes is fixed, so work that keeps posting itself
    // cannot keep this loop running.
    void drain() {
        for (int i = 0; i < 8; ++i) {
            settle();
            QCoreApplication::processEvents();
        }
    }

    // A key that is missing from the view gives an empty value, which reads as false or as an
    // empty text. An expectation of false thus holds for a misspelled key too, so take care with
    // the names.
    QVariant view(const char* key) const { return screen->view().value(QString::fromLatin1(key)); }
    QString viewText(const char* key) const { return view(key).toString(); }
    // Needs an installed session: check screen->runtime() first, since this dereferences it.
    BabyMonitorRuntime& runtime() { return *screen->runtime(); }
    bool isListener() const { return screen->role() == BabyMonitorRole::listener; }

    // Carries what each device sent to the other until quiet.
    void pump() {
        // Goes round until a whole pass moves nothing, because an answer calls for another pass.
        // If the monitor sends two signals and the listener answers one of them, the first pass
        // carries the two, and the answer goes back in the same pass or, if it is sent only during
        // drain(), in the next. A control that always answered would keep this loop going.
        for (bool moved = true; moved;) {
            moved = false;
            while (toListener < pair.monitorHost.sent.size()) {
                // Copied and found by index, not by reference or iterator: receiving a signal can
                // make a device send, which may grow the vector and move its elements.
                const auto signal = pair.monitorHost.sent[toListener++];
                // The screen's device takes signals through its session port, as from the network;
                // the bare one takes them directly, with the sender's identity. A signal that
                // comes before the port is listened to is dropped, yet counts as carried.
                if (isListener()) {
                    if (feature.port.onSignal) feature.port.onSignal(signal);
                } else {
                    pair.listener->receive(kMonitorId, signal);
                }
                moved = true;
            }
            while (toMonitor < pair.listenerHost.sent.size()) {
                const auto signal = pair.listenerHost.sent[toMonitor++];
                if (isListener()) {
                    pair.monitor->receive(kListenerId, signal);
                } else if (feature.port.onSignal) {
                    feature.port.onSignal(signal);
                }
                moved = true;
            }
            drain();
        }
        settleScreen();
    }

    // The monitor's screen with its runtime waiting for a listener.
    void monitorWaiting() {
        // A failed ASSERT in this helper, or in listenerActive(), ends only the helper and not the
        // test that called it, so the first message is the one to read.
        tap(QStringLiteral("babyMonitorHere"));
        drain();
        ASSERT_TRUE(screen->runtime());
        settleScreen();
    }

    // The listener's screen, joined and listening to a bare monitor that
    // started with noise alerts.
    void listenerActive() {
        // Walks the real path: role, code, join, the warning that the host accepts unless told
        // otherwise, then the exchange that makes the bare monitor ready. Only then can the
        // monitor start, and the second pump() tells the screen's listener about it.
        tap(QStringLiteral("babyMonitorListenRole"));
        settleScreen();
        screen->setInvitationText(QString::fromStdString(BabyMonitorQr(kMonitorId, kMonitorSession).encode()));
        tap(QStringLiteral("babyMonitorJoin"));
        drain();
        ASSERT_TRUE(screen->runtime());
        pump();
        ASSERT_EQ(pair.monitor->stage(), BabyMonitorStage::ready);
        ASSERT_TRUE(pair.monitor->startLocally());
        // The bare monitor has no capture behind it, so the test itself reports that capture runs;
        // the stage it asserts below is reached only after this and the pump().
        ASSERT_TRUE(pair.monitor->confirmedLocalCapture());
        pump();
        ASSERT_EQ(runtime().controller().control().stage(), BabyMonitorStage::active);
    }

    // The order of these members is an order of lifetimes. The pair and the channels come before
    // the feature whose controller and indicators refer to them, and the screen comes last, so it
    // is destroyed first, before the host and the feature it was given.
    Devices pair;
    std::size_t toListener = 0;
    std::size_t toMonitor = 0;
    PlatformChannels channels;
    bool releaseFails = false;
    Feature feature{timers};
    ScriptedHost host;
    std::unique_ptr<BabyMonitorScreen> screen;
};

TEST_F(BabyMonitorPageTest, TheEntryNeedsThePortAndAVerifiedContact) {
    EXPECT_FALSE(babyMonitorEntryOffered(graph(), kMonitorId));
    // The graph takes shared ownership, so this is a Feature of its own and not the fixture's
    // member, which a shared pointer must not own.
    auto port = std::make_shared<Feature>(timers);
    graph().registerService<BabyMonitorFeaturePort>(port);
    EXPECT_TRUE(babyMonitorEntryOffered(graph(), kMonitorId));
    // The port answers false for a contact without a verified identity.
    EXPECT_FALSE(babyMonitorEntryOffered(graph(), "unverified"));
    run(graph().remove<BabyMonitorFeaturePort>());
}

TEST_F(BabyMonitorPageTest, TheMonitorShowsItsCodeUntilAListenerJoinsThenStarts) {
    show();
    EXPECT_EQ(viewText("panel"), QStringLiteral("roleChoice"));
    EXPECT_TRUE(shows(QStringLiteral("babyMonitorWarning")));
    EXPECT_FALSE(shows(QStringLiteral("babyMonitorStop")));
    monitorWaiting();
    EXPECT_EQ(feature.lastPeer, kMonitorId);
    EXPECT_FALSE(feature.lastInvitation);
    EXPECT_EQ(feature.lastCopy.title, "Baby monitor");
    EXPECT_EQ(feature.lastCopy.camera, "Camera and microphone on");
    EXPECT_EQ(viewText("panel"), QStringLiteral("waiting"));
    EXPECT_TRUE(view("showsCode").toBool());
    EXPECT_EQ(viewText("code").toStdString(), BabyMonitorQr(kMonitorId, kMonitorSession).encode());
    EXPECT_TRUE(shows(QStringLiteral("babyMonitorCode")));
    EXPECT_EQ(viewText("waitingAction"), QStringLiteral("waiting"));
    // The same button reads Cancel here and Stop in an active session: while the page waits, no
    // monitoring runs that could be stopped.
    EXPECT_EQ(textOf(QStringLiteral("babyMonitorStop")), QStringLiteral("Cancel"));
    // A listener joins: the code goes before the start.
    ASSERT_TRUE(pair.listener->requestLocally());
    // The request so far lies only in the listener host's list; this carries it to the screen's
    // port, and the page moves from showing its code to offering the start.
    pump();
    EXPECT_FALSE(view("showsCode").toBool());
    EXPECT_EQ(runtime().controller().control().stage(), BabyMonitorStage::ready);
    EXPECT_EQ(viewText("waitingAction"), QStringLiteral("start"));
    // The warning first, then the permissions, then the session.
    tap(QStringLiteral("babyMonitorStart"));
    drain();
    pump();
    ASSERT_FALSE(host.asked.empty());
    EXPECT_EQ(host.asked.back(),
              QStringLiteral("Not a medical device. It does not replace adult supervision, and reception is never guaranteed."));
    EXPECT_EQ(feature.hooks.permissionRequests, 1);
    // Checks only that the control has left the ready stage, so it holds for whichever stage the
    // start has reached by now.
    EXPECT_NE(runtime().controller().control().stage(), BabyMonitorStage::ready);
    EXPECT_TRUE(screen->error() == std::nullopt);
}

TEST_F(BabyMonitorPageTest, APastedCodeThatDoesNotParseShowsTheInvalidCodeWithoutTheWarning) {
    show();
    tap(QStringLiteral("babyMonitorListenRole"));
    settleScreen();
    EXPECT_EQ(viewText("panel"), QStringLiteral("joining"));
    typeInto(QStringLiteral("babyMonitorInvitation"), QStringLiteral("not a monitor link"));
    tap(QStringLiteral("babyMonitorJoin"));
    drain();
    // The code is parsed before the warning is asked, so an unreadable one costs the user no
    // dialog and starts no installation. The single question counted further down therefore
    // belongs to the second, valid code.
    EXPECT_TRUE(host.asked.empty());
    EXPECT_EQ(feature.installs, 0);
    EXPECT_EQ(viewText("error"), QStringLiteral("Code not recognized. Scan a fresh code from this contact."));
    EXPECT_EQ(screen->invitationText(), QStringLiteral("not a monitor link"));
    // A declined warning leaves the form as it was.
    screen->setInvitationText(QString::fromStdString(BabyMonitorQr(kMonitorId, kMonitorSession).encode()));
    host.answer = false;
    tap(QStringLiteral("babyMonitorJoin"));
    drain();
    EXPECT_EQ(host.asked.size(), 1U);
    EXPECT_EQ(feature.installs, 0);
    EXPECT_FALSE(screen->busy());
    EXPECT_EQ(viewText("panel"), QStringLiteral("joining"));
}

TEST_F(BabyMonitorPageTest, TheProgressBarHidesWhileTheWarningIsOpen) {
    show();
    tap(QStringLiteral("babyMonitorListenRole"));
    screen->setInvitationText(QString::fromStdString(BabyMonitorQr(kMonitorId, kMonitorSession).encode()));
    SharedResult<void> held;
    // The host's copy and held stand for one result, so completing held below releases the dialog
    // that waits on the copy.
    host.holdConfirm = held;
    tap(QStringLiteral("babyMonitorJoin"));
    drain();
    EXPECT_TRUE(screen->busy());
    EXPECT_TRUE(screen->warningOpen());
    EXPECT_FALSE(view("progress").toBool());
    host.holdConfirm.reset();
    host.answer = false;
    held.complete();
    drain();
    EXPECT_FALSE(screen->warningOpen());
    EXPECT_FALSE(screen->busy());
}

TEST_F(BabyMonitorPageTest, APictureWithoutACodeAndLeavingDuringItsScan) {
    show();
    tap(QStringLiteral("babyMonitorListenRole"));
    // Only the path is scripted and no file is read; scanned is still empty, so the scan finds no
    // code and the page reports an invalid one.
    host.picture = QStringLiteral("/tmp/picture.png");
    tap(QStringLiteral("babyMonitorGallery"));
    drain();
    EXPECT_EQ(host.scans, 1);
    EXPECT_EQ(screen->error(), BabyMonitorPageError::invalidCode);
    // A code in the picture fills the field; the user still joins.
    host.scanned = QString::fromStdString(BabyMonitorQr(kMonitorId, kMonitorSession).encode());
    tap(QStringLiteral("babyMonitorCamera"));
    drain();
    EXPECT_EQ(screen->invitationText(), *host.scanned);
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(feature.installs, 0);
    // Leaving while a picture is scanned shows nothing.
    SharedResult<void> held;
    host.holdScan = held;
    // Without a code this scan would end in the invalid code error, just as the first one did.
    // That no error appears shows that the result was ignored because the page had been left, and
    // not because there was nothing to report.
    host.scanned.reset();
    tap(QStringLiteral("babyMonitorGallery"));
    drain();
    run(screen->leaveSteps());
    held.complete();
    drain();
    EXPECT_FALSE(screen->error());
    EXPECT_EQ(host.pops, 1);
}

TEST_F(BabyMonitorPageTest, TheListenerJoinsAndShowsTheActiveSession) {
    show();
    listenerActive();
    ASSERT_TRUE(feature.lastInvitation);
    EXPECT_EQ(feature.lastInvitation->from(), kMonitorId);
    EXPECT_EQ(viewText("panel"), QStringLiteral("active"));
    EXPECT_EQ(viewText("activeStatus"), QStringLiteral("Noise alerts only. Audio is not transmitted."));
    EXPECT_EQ(viewText("activeIcon"), QStringLiteral("hearing"));
    EXPECT_EQ(textOf(QStringLiteral("babyMonitorStop")), QStringLiteral("Stop"));
    EXPECT_TRUE(view("stopFilled").toBool());
    EXPECT_TRUE(shows(QStringLiteral("babyMonitorPause")));
    EXPECT_EQ(textOf(QStringLiteral("babyMonitorPause")), QStringLiteral("Pause for 5 min"));
    // The pause: its icon, its text, and its end after 300 seconds.
    tap(QStringLiteral("babyMonitorPause"));
    settleScreen();
    EXPECT_EQ(viewText("activeStatus"), QStringLiteral("Noise alerts paused"));
    EXPECT_EQ(viewText("activeIcon"), QStringLiteral("pause"));
    EXPECT_EQ(textOf(QStringLiteral("babyMonitorPause")), QStringLiteral("Resume alerts"));
    // The same button ends the pause by hand, so the first text returns without the five minutes
    // having passed.
    tap(QStringLiteral("babyMonitorPause"));
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("babyMonitorPause")), QStringLiteral("Pause for 5 min"));
    // Becoming active is one activity entry.
    const QVariantList activity = view("activity").toList();
    ASSERT_EQ(activity.size(), 1);
    EXPECT_EQ(activity.front().toMap().value(QStringLiteral("text")).toString(), QStringLiteral("Listening active"));
    EXPECT_TRUE(view("recordingsShown").toBool() == (feature.store != nullptr));
    // The dimmed page lets every touch through its veil.
    screen->setDimScreen(true);
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("babyMonitorDimVeil")));
    // The tap has to reach the button under the veil; the changed status proves that it did, where
    // a veil that took touches would leave the alerts running.
    tap(QStringLiteral("babyMonitorPause"));
    settleScreen();
    EXPECT_EQ(viewText("activeStatus"), QStringLiteral("Noise alerts paused"));
    // Sharing the application waits while the session runs.
    EXPECT_FALSE(appSharingMediaIdle(graph()));
    run(test::awaitResult(runtime().stop()));
    EXPECT_TRUE(appSharingMediaIdle(graph()));
}

// A page that refreshes many times a second (a received picture, the
// session's heartbeat) stays where its reader scrolled it; only a new alarm
// failure takes it to the top, once.
TEST_F(BabyMonitorPageTest, ThePageKeepsItsScrollAndANewAlarmFailureScrollsToTheTopOnce) {
    show();
    listenerActive();
    // A window so low that the session's page scrolls.
    window().resize(480, 200);
    page()->setSize(QSizeF(480, 200));
    settleScreen();
    // The scroll position belongs to the flickable around the body, so the search climbs through
    // the parents. Should there be none, body ends as null and the assertion below stops the test
    // before it is used.
    QQuickItem* body = item(QStringLiteral("baby-monitor-body"));
    while (body && !body->inherits("QQuickFlickable")) body = body->parentItem();
    ASSERT_NE(body, nullptr);
    // The largest scroll position is the content height less the visible height. With 180 visible
    // the content must be at least 280 high, or the position of 100 set next would lie past the
    // end and prove nothing.
    ASSERT_GE(body->property("contentHeight").toReal(), body->height() + 100) << "the page scrolls";
    body->setProperty("contentY", 100.0);
    Q_EMIT runtime().changed();
    drain();
    EXPECT_EQ(body->property("contentY").toReal(), 100.0) << "a refresh keeps the page where it was scrolled";

    // The count of requests is compared as well as the position, since a second request could hide
    // behind a page that is already at the top.
    const int before = screen->scrollRequests();
    feature.hooks.alarmFails = true;
    ASSERT_TRUE(pair.monitor->noise());
    pump();
    EXPECT_TRUE(view("alarmError").toBool());
    EXPECT_TRUE(view("settingsShown").toBool());
    EXPECT_EQ(screen->scrollRequests(), before + 1);
    EXPECT_EQ(body->property("contentY").toReal(), 0.0);
    // The same failure seen again does not scroll.
    body->setProperty("contentY", 100.0);
    Q_EMIT runtime().changed();
    drain();
    EXPECT_EQ(screen->scrollRequests(), before + 1);
    EXPECT_EQ(body->property("contentY").toReal(), 100.0);
}

// The monitor's sound and picture share one stream; which of the two the
// listener receives first is the network's affair. Either way the display
// takes the picture.
TEST_F(BabyMonitorPageTest, TheReceivedPictureIsShownWhetherOrNotItsSoundArrivedFirst) {
    const NativeTrack sound{"a1", "audio", nullptr};
    const NativeTrack picture{"v1", "video", nullptr};
    struct Case {
        const char* name;
        std::vector<NativeTrack> soundBefore;
    };
    // The cases differ only in the stream's list of sounds: empty when the picture comes first,
    // holding a1 when the sound is already there. Each gets a fresh page and session, so the
    // second cannot pass on a picture left by the first.
    for (const Case& c : {Case{"the picture first", {}}, Case{"the sound first", {sound}}}) {
        SCOPED_TRACE(c.name);
        show();
        listenerActive();
        ASSERT_TRUE(feature.receivedTrack);
        feature.receivedTrack(LocalAudioTrack{picture, {NativeStreamInfo{"s1", "pc1", c.soundBefore, {picture}}}},
                              [] { return true; });
        drain();
        EXPECT_NO_THROW(run(test::awaitResult(screen->videoOutput().reveal())));
        const auto& renderer = dynamic_cast<const test::ScriptedVideoRenderer&>(screen->videoOutput().renderer());
        // The recorded call names the track the renderer was given: v1 is the picture, so a
        // display that took the stream's first track, a1, would fail here.
        EXPECT_NE(std::find(renderer.calls.begin(), renderer.calls.end(), "source v1"), renderer.calls.end());
    }
}

TEST_F(BabyMonitorPageTest, ASessionClosedByTheOtherSideShowsMonitoringStopped) {
    show();
    listenerActive();
    pair.monitor->stop(BabyMonitorEnd::local);
    pump();
    // The end has been carried by now; time moves on so that closing steps that wait on a timer
    // run too, and the second pump() carries whatever they send.
    advance(6s);
    pump();
    ASSERT_EQ(runtime().controller().control().stage(), BabyMonitorStage::closed);
    ASSERT_TRUE(runtime().controller().released());
    EXPECT_EQ(viewText("panel"), QStringLiteral("closed"));
    EXPECT_EQ(viewText("closedStatus"), QStringLiteral("Monitoring stopped"));
    EXPECT_FALSE(view("stopShown").toBool());
    EXPECT_FALSE(shows(QStringLiteral("babyMonitorStop")));
    // The activity list stays, and so does the recordings entry's rule.
    EXPECT_FALSE(view("activity").toList().isEmpty());
}

TEST_F(BabyMonitorPageTest, BackDuringASessionReleasesFirstAndAFailingReleaseKeepsThePage) {
    show();
    listenerActive();
    releaseFails = true;
    // The session must be released before the page goes, so a release that fails keeps both the
    // page and its runtime. That is what makes the second call below a real retry and not a leave
    // without a session.
    run(screen->leaveSteps());
    drain();
    // The failing release kept the page with the generic error.
    EXPECT_EQ(host.pops, 0);
    EXPECT_EQ(screen->error(), BabyMonitorPageError::generic);
    EXPECT_FALSE(screen->canPop());
    releaseFails = false;
    run(screen->leaveSteps());
    drain();
    EXPECT_EQ(host.pops, 1);
    EXPECT_TRUE(screen->canPop());
    EXPECT_FALSE(graph().contains<BabyMonitorRuntime>());
    EXPECT_TRUE(screen->videoOutput().closed());
}

TEST_F(BabyMonitorPageTest, TheBackgroundDuringTheStartsPromptsCancelsSilently) {
    show();
    monitorWaiting();
    ASSERT_TRUE(pair.listener->requestLocally());
    pump();
    SharedResult<void> held;
    feature.hooks.holdPermissions = held;
    tap(QStringLiteral("babyMonitorStart"));
    drain();
    EXPECT_EQ(feature.hooks.permissionRequests, 1);
    // The page goes to the background while the permission step is held. When the step resumes,
    // its validity check fails and throws, and the page takes that as a cancelled start: no error,
    // and a control still ready for the next attempt.
    screen->lifecycleChanged(AppLifecycleState::paused);
    held.complete();
    drain();
    EXPECT_FALSE(screen->error());
    EXPECT_FALSE(screen->busy());
    EXPECT_EQ(runtime().controller().control().stage(), BabyMonitorStage::ready);
    // A refused microphone at start shows its own line.
    screen->lifecycleChanged(AppLifecycleState::resumed);
    feature.hooks.holdPermissions.reset();
    // This type of error has a page error of its own, unlike the StateError elsewhere in these
    // tests, which ends as the generic one.
    feature.hooks.permissionError = std::make_exception_ptr(BabyMonitorMicrophoneRequired());
    tap(QStringLiteral("babyMonitorStart"));
    drain();
    EXPECT_EQ(screen->error(), BabyMonitorPageError::microphone);
    EXPECT_EQ(viewText("error"), QStringLiteral("Permission is required to continue."));
}

TEST_F(BabyMonitorPageTest, AStalePreparationStopsItsRuntimeAndFailuresShowTheGenericError) {
    show();
    SharedResult<void> held;
    feature.holdInstall = held;
    tap(QStringLiteral("babyMonitorHere"));
    drain();
    screen->lifecycleChanged(AppLifecycleState::paused);
    // Cleared before the held installation goes on, so that the second installation in this test
    // does not wait; the first is already waiting and is released by held.
    feature.holdInstall.reset();
    held.complete();
    drain();
    ASSERT_TRUE(screen->runtime());
    // The installation finished for a page that was no longer in front. Its runtime exists and is
    // registered, but must be stopped at once, or a session would wait unseen in the background.
    EXPECT_TRUE(runtime().stopped());
    screen->lifecycleChanged(AppLifecycleState::resumed);
    run(graph().remove<BabyMonitorRuntime>());
    show();
    // Thrown before the build, so the page has no runtime to show and falls back to the choice of
    // role with its error.
    feature.installError = std::make_exception_ptr(StateError("Baby monitor unavailable"));
    tap(QStringLiteral("babyMonitorHere"));
    drain();
    EXPECT_FALSE(screen->runtime());
    EXPECT_EQ(viewText("error"), QStringLiteral("Something went wrong. Please try again."));
    EXPECT_EQ(viewText("panel"), QStringLiteral("roleChoice"));
}

TEST_F(BabyMonitorPageTest, OpeningRecordingsDuringAnActiveSessionAsksThenStopsTheSession) {
    feature.store = std::shared_ptr<MonitorRecordingStore>(reinterpret_cast<MonitorRecordingStore*>(this),
                                                            [](MonitorRecordingStore*) {});
    show();
    // The entry is offered before a role is chosen as well; the question below comes up because a
    // session is active by then.
    EXPECT_TRUE(view("recordingsShown").toBool());
    listenerActive();
    host.answer = false;
    run(screen->openRecordingsSteps());
    EXPECT_EQ(host.asked.back(), QStringLiteral("Playing this recording will stop the current monitoring session."));
    EXPECT_EQ(host.recordingsOpened, 0);
    // Declining must leave everything as it was: the recordings stay closed and the session goes
    // on, so the second call still has a session to stop.
    EXPECT_FALSE(runtime().stopped());
    host.answer = true;
    run(screen->openRecordingsSteps());
    drain();
    EXPECT_TRUE(runtime().stopped());
    EXPECT_TRUE(runtime().controller().released());
    EXPECT_EQ(host.recordingsOpened, 1);
}

TEST_F(BabyMonitorPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        const QString suffix = u'_' + QString::fromLatin1(look.name);
        // Falls back to the English texts when the look's locale cannot be parsed or has no
        // translation, so one such look does not end the whole round of pictures.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return test::englishTexts();
            }
        }();
        show(look.size, texts);
        saveScreenshot(QStringLiteral("baby_monitor_role") + suffix);
        tap(QStringLiteral("babyMonitorListenRole"));
        // An unreadable code on purpose: the joining form is pictured together with its error
        // line, and no session is started for it.
        screen->setInvitationText(QStringLiteral("not a monitor link"));
        tap(QStringLiteral("babyMonitorJoin"));
        drain();
        settleScreen();
        saveScreenshot(QStringLiteral("baby_monitor_joining") + suffix);
        show(look.size, texts);
        listenerActive();
        settleScreen();
        saveScreenshot(QStringLiteral("baby_monitor_listening") + suffix);
        screen->setDimScreen(true);
        settleScreen();
        saveScreenshot(QStringLiteral("baby_monitor_dimmed") + suffix);
        // Each show() takes down the page before it, so the dimmed listener does not affect this
        // picture and the role can be chosen again.
        show(look.size, texts);
        monitorWaiting();
        saveScreenshot(QStringLiteral("baby_monitor_code") + suffix);
    }
}

}  // namespace
}  // namespace ulvox::baby_monitor_page_cases
