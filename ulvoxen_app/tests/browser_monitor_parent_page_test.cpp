// The parent page in a real browser: Debian's headless Chromium, driven over
// its DevTools protocol, opens the page from its file and types the code of
// a browser monitor served by the real runtime, LAN host and WebRTC stack.
// Everything runs inside a network namespace that holds only lo; the
// runtime binds 127.0.0.11, the WebRTC peers gather on 127.0.0.1. Every wait
// is on the page's or the runtime's state, with the event loop turning so
// the runtime can answer the page.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QWebSocket>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/lan/browser_monitor_endpoint.h"
#include "ulvox_transport/lan/browser_monitor_host.h"
#include "ulvox_transport/lan/lan_host.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/kernel/software_notices.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/media/audio/audio_directory.h"
#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/monitor/browser_monitor_runtime.h"
#include "ulvoxen_app/monitor/local_media_indicators.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

namespace ulvox::browser_monitor_parent_page_cases {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMonitorAddress = "127.0.0.11";

// Turns the event loop until `done` answers true. The bound only keeps a
// broken run from hanging; no case depends on how long anything takes.
template <typename Done>
bool spinUntil(Done done, int boundMs = 60000) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < boundMs) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

class Recorder final : public AudioRecorder {
public:
    QCoro::Task<bool> hasPermission() override { co_return true; }
    QCoro::Task<void> start(AudioRecordSettings, std::string) override { co_return; }
    QCoro::Task<std::shared_ptr<AudioByteStream>> startStream(AudioRecordSettings) override {
        co_return std::make_shared<AudioByteStream>();
    }
    QCoro::Task<std::optional<std::string>> stop() override { co_return std::nullopt; }
    QCoro::Task<void> dispose() override { co_return; }
};

// The application around the runtime: always allowed, in front and on its
// route; the clock stands still, so only the browser's requests move the
// session on.
class Host final : public BrowserMonitorRuntimeHost {
public:
    explicit Host(TimerFactory& timers) : m_timers(timers) {}
    bool allowed() override { return true; }
    bool foreground() override { return true; }
    bool routeCurrent() override { return true; }
    std::chrono::microseconds now() override { return 1000s; }
    QCoro::Task<bool> prepareNotifications() override { co_return true; }
    QCoro::Task<std::shared_ptr<LanHost>> openHost(std::shared_ptr<const BrowserMonitorHttpEndpoint> endpoint) override {
        const std::vector<LanInterface> listed{{"lo", {kMonitorAddress}}};
        std::shared_ptr<LanHost> host = co_await openBrowserMonitorHost(m_timers, endpoint, [listed] { return listed; });
        co_return host;
    }

private:
    TimerFactory& m_timers;
};

QString chromiumProgram() {
    // The binary itself: Debian's wrapper script only adds desktop flags.
    if (QFileInfo::exists(QStringLiteral("/usr/lib/chromium/chromium"))) return QStringLiteral("/usr/lib/chromium/chromium");
    return QStandardPaths::findExecutable(QStringLiteral("chromium"));
}

// Headless Chromium and one DevTools connection to it; each page is a target
// the connection is attached to in flat mode.
class Browser {
public:
    explicit Browser(const QString& profile) {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardOutputFile(QProcess::nullDevice());
        m_process.start(chromiumProgram(),
                        {QStringLiteral("--headless=new"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                         QStringLiteral("--no-first-run"), QStringLiteral("--no-default-browser-check"),
                         QStringLiteral("--disable-background-networking"), QStringLiteral("--disable-component-update"),
                         QStringLiteral("--disable-sync"), QStringLiteral("--password-store=basic"),
                         QStringLiteral("--use-mock-keychain"),
                         // Without it Chromium gathers no candidate on lo, the only interface here.
                         QStringLiteral("--allow-loopback-in-peer-connection"),
                         QStringLiteral("--remote-debugging-address=127.0.0.1"),
                         QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--user-data-dir=") + profile,
                         QStringLiteral("about:blank")});
        started = m_process.waitForStarted(10000);
        if (!started) return;
        const QRegularExpression listening(QStringLiteral("DevTools listening on (ws://\\S+)"));
        QString url;
        spinUntil([&] {
            m_process.waitForReadyRead(20);
            m_log += QString::fromUtf8(m_process.readAllStandardError());
            const auto match = listening.match(m_log);
            if (match.hasMatch()) url = match.captured(1);
            return !url.isEmpty() || m_process.state() == QProcess::NotRunning;
        });
        if (url.isEmpty()) {
            started = false;
            return;
        }
        QObject::connect(&m_socket, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { m_messages.push_back(QJsonDocument::fromJson(text.toUtf8()).object()); });
        m_socket.open(QUrl(url));
        started = spinUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState; });
        // Without a microphone permission Chromium gathers only on the
        // default route, which this namespace lacks, and hides host
        // addresses behind mDNS names, whose responder needs an interface
        // other than lo. With it, the page's answer carries its lo candidates.
        if (started) call(QStringLiteral("Browser.grantPermissions"), {{QStringLiteral("permissions"), QJsonArray{QStringLiteral("audioCapture")}}});
    }

    ~Browser() {
        m_socket.close();
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished(2000);
    }

    QString log() {
        m_log += QString::fromUtf8(m_process.readAllStandardError());
        return m_log;
    }

    // The command's result; a protocol error fails the case.
    // A page still loading may have no context to run in: `strict` false
    // lets a waiting caller ask again instead of failing.
    QJsonObject call(const QString& method, const QJsonObject& params = {}, const QString& session = {},
                     bool strict = true) {
        const int id = ++m_nextId;
        QJsonObject message{{QStringLiteral("id"), id}, {QStringLiteral("method"), method},
                            {QStringLiteral("params"), params}};
        if (!session.isEmpty()) message.insert(QStringLiteral("sessionId"), session);
        m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
        QJsonObject reply;
        const bool answered = spinUntil([&] {
            for (auto at = m_messages.begin(); at != m_messages.end(); ++at) {
                if (at->value(QStringLiteral("id")).toInt() == id) {
                    reply = *at;
                    m_messages.erase(at);
                    return true;
                }
            }
            // Events nobody waits for must not pile up.
            while (m_messages.size() > 1024) m_messages.pop_front();
            return false;
        });
        EXPECT_TRUE(answered) << method.toStdString();
        EXPECT_FALSE(strict && reply.contains(QStringLiteral("error")))
            << method.toStdString() << ": " << QJsonDocument(reply).toJson().toStdString();
        return reply.value(QStringLiteral("result")).toObject();
    }

    // The next event `method` of `session`, taken out of the queue.
    QJsonObject nextEvent(const QString& method, const QString& session) {
        QJsonObject event;
        const bool seen = spinUntil([&] {
            for (auto at = m_messages.begin(); at != m_messages.end(); ++at) {
                if (at->value(QStringLiteral("method")).toString() == method &&
                    at->value(QStringLiteral("sessionId")).toString() == session) {
                    event = at->value(QStringLiteral("params")).toObject();
                    m_messages.erase(at);
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(seen) << method.toStdString();
        return event;
    }

    // A new page on `url`, attached; its session name.
    QString open(const QString& url) {
        const auto target = call(QStringLiteral("Target.createTarget"), {{QStringLiteral("url"), url}});
        const auto attached = call(QStringLiteral("Target.attachToTarget"),
                                   {{QStringLiteral("targetId"), target.value(QStringLiteral("targetId"))},
                                    {QStringLiteral("flatten"), true}});
        return attached.value(QStringLiteral("sessionId")).toString();
    }

    // The value of a script run in the page as if from a user's tap.
    QJsonValue evaluate(const QString& session, const QString& expression, bool strict = true) {
        const auto result = call(QStringLiteral("Runtime.evaluate"),
                                 {{QStringLiteral("expression"), expression},
                                  {QStringLiteral("returnByValue"), true},
                                  {QStringLiteral("awaitPromise"), true},
                                  {QStringLiteral("userGesture"), true}},
                                 session, strict);
        EXPECT_FALSE(strict && result.contains(QStringLiteral("exceptionDetails")))
            << QJsonDocument(result).toJson().toStdString();
        return result.value(QStringLiteral("result")).toObject().value(QStringLiteral("value"));
    }

    QString text(const QString& session, const QString& id) {
        return evaluate(session, QStringLiteral("document.getElementById('%1').textContent").arg(id)).toString();
    }

    // The page's state once its script runs: the markup names the first
    // state itself, so while the document is still being parsed the body
    // says "code" before the form has its handler, and a tap then would
    // submit the form natively and reload the page.
    QString state(const QString& session) {
        return evaluate(session,
                        QStringLiteral("document.readyState === 'loading' || !document.body ? '' : document.body.dataset.state"),
                        false)
            .toString();
    }

    // Waits until the page is in `wanted`, turning the event loop meanwhile.
    bool waitForState(const QString& session, const QString& wanted) {
        return spinUntil([&] { return state(session) == wanted; });
    }

    // Types the code into the emptied field, as a keyboard would, and taps
    // Connect.
    void typeCode(const QString& session, const std::string& code) {
        evaluate(session, QStringLiteral("(() => { const c = document.getElementById('code'); c.value = ''; c.focus(); })()"));
        call(QStringLiteral("Input.insertText"), {{QStringLiteral("text"), QString::fromStdString(code)}}, session);
        tap(session, QStringLiteral("connect"));
    }

    void tap(const QString& session, const QString& id) {
        evaluate(session, QStringLiteral("document.getElementById('%1').click()").arg(id));
    }

    // With ULVOX_PARENT_PAGE_SHOTS naming a folder, the page as shown now
    // goes there as `name`.png, for a person to look at.
    void screenshot(const QString& session, const QString& name) {
        const QString folder = qEnvironmentVariable("ULVOX_PARENT_PAGE_SHOTS");
        if (folder.isEmpty()) return;
        const auto shot = call(QStringLiteral("Page.captureScreenshot"), {{QStringLiteral("format"), QStringLiteral("png")}}, session);
        QDir().mkpath(folder);
        QFile file(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray::fromBase64(shot.value(QStringLiteral("data")).toString().toLatin1()));
        }
    }

    // The bodies of the page's requests to the monitor so far, in order
    // (Network.enable before them).
    std::vector<Bytes> sentBodies(const QString& session) {
        std::vector<Bytes> bodies;
        for (auto at = m_messages.begin(); at != m_messages.end();) {
            if (at->value(QStringLiteral("method")).toString() != QStringLiteral("Network.requestWillBeSent") ||
                at->value(QStringLiteral("sessionId")).toString() != session) {
                ++at;
                continue;
            }
            const auto request = at->value(QStringLiteral("params")).toObject().value(QStringLiteral("request")).toObject();
            if (request.value(QStringLiteral("method")).toString() == QStringLiteral("POST") &&
                request.value(QStringLiteral("url")).toString().contains(QStringLiteral("/ulvox/monitor/v1/"))) {
                Bytes body;
                for (const auto entry : request.value(QStringLiteral("postDataEntries")).toArray()) {
                    const Bytes part = base64Decode(entry.toObject().value(QStringLiteral("bytes")).toString().toStdString());
                    body.insert(body.end(), part.begin(), part.end());
                }
                bodies.push_back(std::move(body));
            }
            at = m_messages.erase(at);
        }
        return bodies;
    }

    bool started = false;

private:
    QProcess m_process;
    QWebSocket m_socket;
    QString m_log;
    std::deque<QJsonObject> m_messages;
    int m_nextId = 0;
};

class BrowserMonitorParentPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        services.registerService(log.service());
        channels.setNativeHandler(LocalMediaIndicators::kChannel, [](std::string method, Value) -> QCoro::Task<Value> {
            if (method == "release") co_return Value();
            co_return Value(true);
        });
        indicators->initialize();
    }

    void TearDown() override {
        if (runtime) test::runTask(runtime->onClose(), 30s);
        runtime.reset();
        test::runTask(services.remove<BrowserMonitorRuntime>(), 30s);
        test::runTask(audio->onClose());
    }

    void openRuntime(bool video) {
        BabyMonitorIndicatorCopy copy;
        copy.title = "Baby monitor";
        copy.microphone = "Microphone in use";
        copy.camera = "Camera in use";
        copy.stop = "Stop";
        copy.stopping = "Stopping";
        runtime = reserveBrowserMonitor(
            BrowserMonitorReservation{services, host, *indicators, *audio, sdk, timers, copy, "account-1", video});
        test::runTask(test::awaitResult(runtime->open()), 30s);
        ASSERT_EQ(runtime->stage(), BrowserMonitorStage::invitation);
        code = runtime->invitationCode().value_or("");
        ASSERT_EQ(code.rfind(std::string(kMonitorAddress) + ":", 0), 0u) << code;
    }

    static QString shotName(bool video, const char* step) {
        return QStringLiteral("parent-page-%1-%2").arg(video ? QStringLiteral("video") : QStringLiteral("audio"),
                                                        QString::fromLatin1(step));
    }

    static QString pageUrl() { return QUrl::fromLocalFile(QStringLiteral(ULVOX_PARENT_PAGE)).toString(); }

    // What the page's media element plays: its tracks, its clock, the
    // pictures Chromium decoded, and the loudest sample of the sound it
    // receives, heard through an analyser on the element's stream.
    static QString mediaProbe() {
        return QStringLiteral(
            "(async () => { const m = document.getElementById('media'); const s = m.srcObject;"
            " let peak = 0;"
            " if (s && s.getAudioTracks().length) {"
            "   if (!window.probe) { const c = new AudioContext(); const a = c.createAnalyser(); a.fftSize = 2048;"
            "     c.createMediaStreamSource(s).connect(a); window.probe = {c, a}; }"
            "   await window.probe.c.resume();"
            "   const d = new Float32Array(2048); window.probe.a.getFloatTimeDomainData(d);"
            "   for (const v of d) peak = Math.max(peak, Math.abs(v)); }"
            " return {audioTracks: s ? s.getAudioTracks().length : 0, videoTracks: s ? s.getVideoTracks().length : 0,"
            " paused: m.paused, time: m.currentTime, peak, frames: m.webkitDecodedFrameCount || 0, width: m.videoWidth}; })()");
    }

    void walk(bool video);
    void checkRequestsTheBrowserDidNotMake(Browser& browser, const QString& page, const QString& other);

    // A request framed with the browser's key, as a page would send it.
    Bytes frame(std::uint8_t kind, std::uint32_t sequence, std::uint64_t timeMs) const {
        const auto& wire = runtime->wire();
        Bytes out{1, 1, kind};
        const Bytes id = base64Decode(wire.sessionId());
        out.insert(out.end(), id.begin(), id.end());
        for (const std::uint32_t v : {sequence, static_cast<std::uint32_t>(timeMs >> 32), static_cast<std::uint32_t>(timeMs),
                                      std::uint32_t{0}}) {
            for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
        }
        const std::string label("ulvoxen/browser-monitor/v1\0frame\0", 33);
        Bytes input(label.begin(), label.end());
        input.insert(input.end(), out.begin(), out.end());
        const Bytes tag = crypto::hmacSha256(wire.key(BrowserMonitorDirection::toMonitor), input);
        out.insert(out.end(), tag.begin(), tag.end());
        return out;
    }

    struct Posted {
        int status = 0;
        Bytes body;
    };

    // `body` posted to the monitor's endpoint by a script of page `from`.
    Posted post(Browser& browser, const QString& from, const Bytes& body) const {
        const std::string url = "http://" + code.substr(0, code.find(' ')) + BrowserMonitorHttpEndpoint::kPathPrefix +
                                runtime->sessionId();
        const auto answer =
            browser
                .evaluate(from,
                          QStringLiteral(
                              "(async () => { const b = Uint8Array.from(atob('%1'), (c) => c.charCodeAt(0));"
                              " try { const r = await fetch('%2', {method: 'POST', body: b,"
                              " headers: {'Content-Type': 'application/octet-stream'}});"
                              " const a = new Uint8Array(await r.arrayBuffer());"
                              " return {status: r.status, body: btoa(String.fromCharCode(...a))}; }"
                              " catch (e) { return {status: 0, body: ''}; } })()")
                              .arg(QString::fromStdString(base64Encode(body)), QString::fromStdString(url)))
                .toObject();
        return {answer.value(QStringLiteral("status")).toInt(),
                base64Decode(answer.value(QStringLiteral("body")).toString().toStdString())};
    }

    test::TemporaryFolder folder;
    test::LogCapture log;
    SystemTimerFactory timers;
    AppServices services;
    std::unique_ptr<AudioRecordingService> audio = std::make_unique<AudioRecordingService>(
        services, std::make_shared<Recorder>(), fixedAudioDirectory(folder.file("audio")), timers, [] { return 1; });
    PlatformChannels channels;
    std::shared_ptr<LocalMediaIndicators> indicators = std::make_shared<LocalMediaIndicators>(channels, true);
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, 10s});
    std::shared_ptr<Host> host = std::make_shared<Host>(timers);
    std::shared_ptr<BrowserMonitorRuntime> runtime;
    std::string code;
};

void BrowserMonitorParentPageTest::walk(bool video) {
    ASSERT_FALSE(chromiumProgram().isEmpty()) << "Debian's chromium is not installed";
    openRuntime(video);
    if (HasFatalFailure()) return;
    Browser browser(QString::fromStdString(folder.file("profile")));
    ASSERT_TRUE(browser.started) << browser.log().toStdString();
    const QString page = browser.open(pageUrl());
    ASSERT_TRUE(browser.waitForState(page, QStringLiteral("code"))) << browser.log().toStdString();

    // A wrong secret names another session: the monitor has nothing to say
    // to it, and its own session goes on untouched.
    std::string wrong = code;
    wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
    browser.typeCode(page, wrong);
    ASSERT_TRUE(spinUntil([&] { return !browser.text(page, QStringLiteral("error")).isEmpty(); }));
    browser.screenshot(page, shotName(video, "1-wrong-code"));
    EXPECT_EQ(browser.state(page), QStringLiteral("code"));
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::invitation);
    EXPECT_FALSE(runtime->joined());
    EXPECT_TRUE(runtime->invitationCode().has_value());

    // The typed code joins, and both screens show the same comparison code.
    browser.call(QStringLiteral("Network.enable"), {}, page);
    browser.typeCode(page, code);
    ASSERT_TRUE(browser.waitForState(page, QStringLiteral("compare")))
        << browser.state(page).toStdString() << " " << browser.text(page, QStringLiteral("error")).toStdString();
    ASSERT_EQ(runtime->stage(), BrowserMonitorStage::comparison);
    const auto shown = runtime->comparisonCode();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(browser.text(page, QStringLiteral("compare-code")).toStdString(), *shown);
    EXPECT_FALSE(runtime->invitationCode().has_value());
    EXPECT_FALSE(runtime->canStart());
    browser.screenshot(page, shotName(video, "2-comparison"));

    // Chromium's own answer, as it stands, took Opus (and VP8) and carries
    // its candidates and its fingerprint; the monitor accepted it above.
    const auto bodies = browser.sentBodies(page);
    browser.call(QStringLiteral("Network.disable"), {}, page);
    ASSERT_EQ(bodies.size(), 2u) << "the join and the answer";
    ASSERT_GT(bodies[1].size(), BrowserMonitorWire::kMinFrameBytes);
    EXPECT_EQ(bodies[1][2], 3) << "an answer";
    const std::string answer(bodies[1].begin() + BrowserMonitorWire::kHeaderBytes,
                             bodies[1].end() - BrowserMonitorWire::kMacBytes);
    // Codec names are case-insensitive in SDP (Chromium echoes the offer's).
    const std::string folded = QString::fromStdString(answer).toLower().toStdString();
    EXPECT_NE(folded.find(" opus/48000/2"), std::string::npos) << answer;
    EXPECT_EQ(folded.find(" vp8/90000") != std::string::npos, video) << answer;
    EXPECT_NE(answer.find("a=candidate:"), std::string::npos) << answer;
    EXPECT_NE(answer.find("a=fingerprint:sha-256 "), std::string::npos) << answer;

    // Listen starts the polls; the first one makes the monitor startable.
    browser.tap(page, QStringLiteral("listen"));
    ASSERT_TRUE(spinUntil([&] { return runtime->canStart(); }));
    EXPECT_EQ(browser.state(page), QStringLiteral("listening"));
    browser.screenshot(page, shotName(video, "3-listening"));

    // A second browser with the same code after the join gets no answer and
    // ends nothing.
    const QString second = browser.open(pageUrl());
    ASSERT_TRUE(browser.waitForState(second, QStringLiteral("code")));
    browser.typeCode(second, code);
    ASSERT_TRUE(spinUntil([&] { return !browser.text(second, QStringLiteral("error")).isEmpty(); }));
    EXPECT_EQ(browser.state(second), QStringLiteral("code"));
    EXPECT_EQ(runtime->stage(), BrowserMonitorStage::comparison);
    EXPECT_TRUE(runtime->canStart());

    if (!video) checkRequestsTheBrowserDidNotMake(browser, page, second);

    // The monitor starts; the page hears it (and sees it).
    auto starting = runtime->startCompared();
    ASSERT_TRUE(spinUntil([&] { return starting.isFinished(); }));
    ASSERT_EQ(runtime->stage(), BrowserMonitorStage::active) << browser.log().toStdString();
    ASSERT_TRUE(browser.waitForState(page, QStringLiteral("playing")));
    QJsonObject media;
    const bool playing = spinUntil([&] {
        media = browser.evaluate(page, mediaProbe()).toObject();
        return media.value(QStringLiteral("audioTracks")).toInt() == 1 && !media.value(QStringLiteral("paused")).toBool() &&
               media.value(QStringLiteral("time")).toDouble() > 0 && media.value(QStringLiteral("peak")).toDouble() > 0.01 &&
               (!video || (media.value(QStringLiteral("frames")).toDouble() > 0 && media.value(QStringLiteral("width")).toInt() > 0));
    });
    EXPECT_TRUE(playing) << QJsonDocument(media).toJson().toStdString();
    EXPECT_EQ(media.value(QStringLiteral("videoTracks")).toInt(), video ? 1 : 0);
    browser.screenshot(page, shotName(video, "4-playing"));

    // Stop in the page ends the session on the monitor.
    browser.tap(page, QStringLiteral("stop"));
    ASSERT_TRUE(browser.waitForState(page, QStringLiteral("stopped")));
    browser.screenshot(page, shotName(video, "5-stopped"));
    ASSERT_TRUE(spinUntil([&] { return runtime->stage() == BrowserMonitorStage::closed; }));
    EXPECT_FALSE(runtime->error()) << "the browser's stop is no failure";
}

// The page's next poll is held on its way; another page's script sends it
// first, then again, then requests the page never made. The repeated one
// gets the very same answer, the older, reordered, altered and oversized
// ones get none, and the page's own poll, let go at last, is answered as
// the repeat was: the page listens on, the monitor still startable.
void BrowserMonitorParentPageTest::checkRequestsTheBrowserDidNotMake(Browser& browser, const QString& page,
                                                                      const QString& other) {
    browser.call(QStringLiteral("Fetch.enable"),
                 {{QStringLiteral("patterns"),
                   QJsonArray{QJsonObject{{QStringLiteral("urlPattern"), QStringLiteral("*/ulvox/monitor/v1/*")},
                                          {QStringLiteral("requestStage"), QStringLiteral("Request")}}}}},
                 page);
    QJsonObject held;
    for (;;) {
        held = browser.nextEvent(QStringLiteral("Fetch.requestPaused"), page);
        if (held.isEmpty()) return;
        const auto request = held.value(QStringLiteral("request")).toObject();
        if (request.value(QStringLiteral("method")).toString() == QStringLiteral("POST")) break;
        browser.call(QStringLiteral("Fetch.continueRequest"), {{QStringLiteral("requestId"), held.value(QStringLiteral("requestId"))}}, page);
    }
    Bytes poll;
    for (const auto entry : held.value(QStringLiteral("request")).toObject().value(QStringLiteral("postDataEntries")).toArray()) {
        const Bytes part = base64Decode(entry.toObject().value(QStringLiteral("bytes")).toString().toStdString());
        poll.insert(poll.end(), part.begin(), part.end());
    }
    ASSERT_EQ(poll.size(), BrowserMonitorWire::kMinFrameBytes);
    ASSERT_EQ(poll[2], 4) << "a poll";
    const std::uint32_t sequence = (std::uint32_t{poll[21]} << 24) | (std::uint32_t{poll[22]} << 16) |
                                   (std::uint32_t{poll[23]} << 8) | std::uint32_t{poll[24]};
    const std::uint64_t time = (std::uint64_t{(std::uint32_t{poll[25]} << 24) | (std::uint32_t{poll[26]} << 16) |
                                              (std::uint32_t{poll[27]} << 8) | std::uint32_t{poll[28]}}
                                << 32) |
                               ((std::uint32_t{poll[29]} << 24) | (std::uint32_t{poll[30]} << 16) |
                                (std::uint32_t{poll[31]} << 8) | std::uint32_t{poll[32]});

    const Posted first = post(browser, other, poll);
    ASSERT_EQ(first.status, 200);
    ASSERT_GE(first.body.size(), BrowserMonitorWire::kMinFrameBytes);
    EXPECT_EQ(first.body[2], 5) << "a status";
    const Posted repeated = post(browser, other, poll);
    EXPECT_EQ(repeated.status, 200);
    EXPECT_EQ(repeated.body, first.body);

    Bytes altered = poll;
    altered[40] ^= 1;
    Bytes oversized(BrowserMonitorWire::kMaxFrameBytes + 1, 0);
    std::copy(poll.begin(), poll.end(), oversized.begin());
    const struct {
        const char* name;
        Bytes body;
    } refused[] = {
        {"older", frame(4, sequence - 1, time)},
        {"reordered", frame(4, sequence + 2, time + 1)},
        {"altered", altered},
        {"65,537 bytes", oversized},
    };
    for (const auto& request : refused) {
        SCOPED_TRACE(request.name);
        const Posted answer = post(browser, other, request.body);
        EXPECT_NE(answer.status, 200);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(runtime->stage(), BrowserMonitorStage::comparison);
    }
    EXPECT_TRUE(runtime->canStart());

    // The page takes the repeat's answer as its own: it polls again, which
    // a page that got no answer or a bad one would not.
    browser.call(QStringLiteral("Fetch.continueRequest"), {{QStringLiteral("requestId"), held.value(QStringLiteral("requestId"))}}, page);
    const auto later = browser.nextEvent(QStringLiteral("Fetch.requestPaused"), page);
    ASSERT_FALSE(later.isEmpty());
    browser.call(QStringLiteral("Fetch.disable"), {}, page);
    EXPECT_EQ(browser.state(page), QStringLiteral("listening"));
    EXPECT_TRUE(runtime->canStart());
}

// The app carries the page where the app-sharing host's download loads it,
// byte for byte the file the browser cases open.
TEST(BrowserMonitorParentPageAsset, TheAppCarriesThePageWhereTheDownloadLoadsIt) {
    const auto packed = ResourceAssetSource().load(QStringLiteral("website/public/babyphone-parent.html"));
    ASSERT_TRUE(packed.has_value());
    QFile source(QStringLiteral(ULVOX_PARENT_PAGE));
    ASSERT_TRUE(source.open(QIODevice::ReadOnly));
    EXPECT_EQ(*packed, source.readAll());
}

// Until its script runs the page cannot send the code: a form sent
// natively would carry the secret in the address and the browser's history.
TEST_F(BrowserMonitorParentPageTest, BeforeItsScriptRunsThePageCannotSendTheCode) {
    ASSERT_FALSE(chromiumProgram().isEmpty()) << "Debian's chromium is not installed";
    Browser browser(QString::fromStdString(folder.file("profile")));
    ASSERT_TRUE(browser.started) << browser.log().toStdString();
    const QString page = browser.open(QStringLiteral("about:blank"));
    browser.call(QStringLiteral("Emulation.setScriptExecutionDisabled"), {{QStringLiteral("value"), true}}, page);
    browser.call(QStringLiteral("Page.navigate"), {{QStringLiteral("url"), pageUrl()}}, page);
    const QString ready = QStringLiteral("document.readyState === 'complete' && document.getElementById('connect') !== null");
    ASSERT_TRUE(spinUntil([&] { return browser.evaluate(page, ready, false).toBool(); }));
    // The script did not run: the markup alone is what a user meets.
    EXPECT_EQ(browser.evaluate(page, QStringLiteral("document.body.dataset.state")).toString(), QStringLiteral("code"));
    EXPECT_TRUE(browser.evaluate(page, QStringLiteral("document.getElementById('connect').disabled")).toBool());
    EXPECT_TRUE(browser.evaluate(page, QStringLiteral("document.getElementById('code').disabled")).toBool());

    // With its script the page offers both at once.
    browser.call(QStringLiteral("Emulation.setScriptExecutionDisabled"), {{QStringLiteral("value"), false}}, page);
    browser.call(QStringLiteral("Page.reload"), {}, page);
    const QString offered = QStringLiteral(
        "(() => { const c = document.getElementById('connect'), f = document.getElementById('code');"
        " return document.readyState !== 'loading' && c !== null && f !== null && !c.disabled && !f.disabled; })()");
    EXPECT_TRUE(spinUntil([&] { return browser.evaluate(page, offered, false).toBool(); })) << browser.log().toStdString();
}

TEST_F(BrowserMonitorParentPageTest, ChromiumListensToTheMonitorAndStopsIt) {
    if (!test::enterWebRtcNamespace()) return;
    walk(false);
}

TEST_F(BrowserMonitorParentPageTest, ChromiumWatchesTheMonitorWithVideo) {
    if (!test::enterWebRtcNamespace()) return;
    walk(true);
}

}  // namespace
}  // namespace ulvox::browser_monitor_parent_page_cases
