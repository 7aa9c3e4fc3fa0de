// Our peer against an independent implementation (aiortc), inside a network
// namespace with only lo: aiortc as listener and as monitor, audio and audio
// plus VP8. Each side's descriptions pass the other: ours pass aiortc, and
// aiortc's pass our local media policy.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "test_support/async_test.h"
#include "test_support/helper_process.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/media/browser_monitor_wire.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/platform/webrtc/testing/webrtc_namespace.h"
#include "ulvoxen_app/platform/webrtc/webrtc_local_audio_sdk.h"

namespace ulvox::test {
namespace {

// The aiortc peer, one JSON object per line each way.
class IndependentPeer {
public:
    // The script gets its role and a "1" or "0" for video as arguments. Its standard error is
    // passed through to the test's own output, so diagnostics never mix with the JSON lines read
    // from standard output.
    IndependentPeer(const char* role, bool video) {
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        endWithThisProcess(m_process);
        m_process.start(QStringLiteral("/usr/bin/python3"),
                        {QStringLiteral(ULVOX_AIORTC_PEER), QString::fromLatin1(role),
                         video ? QStringLiteral("1") : QStringLiteral("0")});
        m_process.waitForStarted(10000);
    }
    // Asks the script to quit and closes its input, then gives it 5 s before killing it. The last
    // wait lets QProcess collect the ended child before the member is destroyed.
    ~IndependentPeer() {
        send({{QStringLiteral("type"), QStringLiteral("quit")}});
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) m_process.kill();
        m_process.waitForFinished(2000);
    }
    // Compact JSON contains no raw line break, so the added newline ends exactly one message.
    void send(const QJsonObject& message) {
        m_process.write(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
    }
    // The next message, while the event loop keeps turning for our own peer.
    QJsonObject read(int limitMs = 15000) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < limitMs) {
            // Parses complete lines only; a partial one stays buffered for a later turn. Text that
            // is not a JSON object becomes an empty object, which callers then see as missing
            // fields.
            if (m_process.canReadLine()) return QJsonDocument::fromJson(m_process.readLine()).object();
            // Two short waits alternate: one lets our own peer's events run, the other takes in
            // what aiortc wrote. Blocking on the process alone would stall our peer while aiortc
            // waits for it.
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            m_process.waitForReadyRead(20);
        }
        ADD_FAILURE() << "aiortc said nothing in time";
        // A timeout records a failure without throwing, so the caller goes on with an empty object
        // and reads its "sdp" as an empty string.
        return {};
    }

private:
    QProcess m_process;
};

// The lambda holds `theirs` and `seen` by reference, so both must stay alive while `ours` can
// still publish; the tests close the peer before their round ends.
void forwardCandidates(LocalAudioPeer& ours, IndependentPeer& theirs, std::vector<std::string>& seen) {
    QObject::connect(&ours, &LocalAudioPeer::published, [&theirs, &seen](const LocalAudioEvent& event) {
        if (const auto* candidate = std::get_if<LocalAudioCandidate>(&event)) {
            seen.push_back(candidate->candidate);
            theirs.send({{QStringLiteral("type"), QStringLiteral("candidate")},
                         {QStringLiteral("candidate"), QString::fromStdString(candidate->candidate)},
                         {QStringLiteral("mline"), candidate->mediaLineIndex}});
        }
    });
}

// Spins the event loop until `done` answers true, at most `limitMs`.
template <typename Done>
bool spinUntil(Done done, int limitMs = 30000) {
    QElapsedTimer clock;
    clock.start();
    // The limit is checked between turns, so a `done` that itself waits, such as one reading from
    // aiortc, can run past it.
    while (clock.elapsed() < limitMs) {
        if (done()) return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // One last look after the deadline, so a condition that came true during the final turn still
    // counts.
    return done();
}

class AiortcInteropTest : public ::testing::Test {
protected:
    // Declared before the adapter that takes it, and so destroyed after it.
    SystemTimerFactory timers;
    std::shared_ptr<WebRtcLocalAudioSdk> sdk =
        std::make_shared<WebRtcLocalAudioSdk>(timers, WebRtcAdapterSettings{{"127.0.0.1"}, std::chrono::seconds(10)});
};

TEST_F(AiortcInteropTest, AiortcListensToOurMonitor) {
    if (!enterWebRtcNamespace()) return;
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "audio and VP8" : "audio");
        IndependentPeer aiortc("listener", video);
        LocalAudioPeer monitor([] { return true; }, LocalAudioRole::monitor, sdk, timers, {.allowVideo = video});
        std::vector<std::string> candidates;
        // Connected before the offer is made, so that no candidate is published while nobody
        // listens.
        forwardCandidates(monitor, aiortc, candidates);
        const auto offer = runTask(awaitResult(monitor.startLocalMonitor(video)));
        aiortc.send({{QStringLiteral("type"), QStringLiteral("offer")}, {QStringLiteral("sdp"), QString::fromStdString(offer)}});
        const auto answer = aiortc.read().value(QStringLiteral("sdp")).toString().toStdString();
        // The second argument tells the descriptions apart: false here for an answer, true where
        // the tests check an offer.
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(answer, false, video)) << answer;
        runTask(awaitResult(monitor.acceptListenerAnswer(answer)));
        QJsonObject counts;
        // Each turn sends one request and reads one reply, which keeps the two paired. With video
        // both counters must leave 0; without it the video counter is ignored.
        const bool arrived = spinUntil([&] {
            aiortc.send({{QStringLiteral("type"), QStringLiteral("count")}});
            counts = aiortc.read();
            return counts.value(QStringLiteral("audio")).toInt() > 0 &&
                   (!video || counts.value(QStringLiteral("video")).toInt() > 0);
        });
        EXPECT_TRUE(arrived) << QJsonDocument(counts).toJson().toStdString();
        for (const auto& candidate : candidates) EXPECT_NE(candidate.find(" 127.0.0.1 "), std::string::npos);
        runTask(awaitResult(monitor.close()));
    }
}

// aiortc plays the browser of a browser monitor: it answers our complete
// offer with one of its own, both derive the same comparison code, and the
// media our peer captures on the user's gesture reaches it.
TEST_F(AiortcInteropTest, AiortcWatchesOurBrowserMonitor) {
    if (!enterWebRtcNamespace()) return;
    // Both sides must work from the same token: aiortc gets it with the offer, and our wire object
    // is built from it below. Different tokens would leave nothing to compare.
    const std::string token = "AbCdEfGhIjKlMnOpQrStUv-_";
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "audio and VP8" : "audio");
        IndependentPeer aiortc("listener", video);
        LocalAudioPeer monitor([] { return true; }, LocalAudioRole::monitor, sdk, timers, {.allowVideo = video});
        // No candidates are forwarded in this test; the offer has to carry them itself, which the
        // loop below checks.
        const BrowserMonitorOffer offer = runTask(awaitResult(monitor.prepareBrowserMonitor(video)), std::chrono::seconds(40));
        std::size_t candidates = 0;
        // Each search resumes one character past the last hit. A candidate on an unterminated last
        // line is still taken whole, since substr stops at the end of the text.
        for (std::size_t at = offer.sdp.find("a=candidate:"); at != std::string::npos;
             at = offer.sdp.find("a=candidate:", at + 1)) {
            const std::string line = offer.sdp.substr(at, offer.sdp.find_first_of("\r\n", at) - at);
            EXPECT_TRUE(LocalMediaPolicy::acceptsCandidate(line)) << line;
            ++candidates;
        }
        // An offer without candidates would pass the loop untested, hence the count.
        EXPECT_GT(candidates, 0u) << offer.sdp;
        aiortc.send({{QStringLiteral("type"), QStringLiteral("offer")},
                     {QStringLiteral("sdp"), QString::fromStdString(offer.sdp)},
                     {QStringLiteral("token"), QString::fromStdString(token)}});
        const QJsonObject reply = aiortc.read();
        const auto answer = reply.value(QStringLiteral("sdp")).toString().toStdString();
        // The bytes that come back are what the comparison code needs of the browser's side, next
        // to the fingerprint of our own offer.
        const Bytes browser = runTask(awaitResult(monitor.reserveBrowserMonitorAnswer(answer)));
        const BrowserMonitorWire wire(token);
        EXPECT_EQ(wire.compareCode(offer.fingerprint, browser),
                  reply.value(QStringLiteral("code")).toString().toStdString());
        runTask(awaitResult(monitor.captureForBrowserMonitor([] { return true; })));
        QJsonObject counts;
        const bool arrived = spinUntil([&] {
            aiortc.send({{QStringLiteral("type"), QStringLiteral("count")}});
            counts = aiortc.read();
            return counts.value(QStringLiteral("audio")).toInt() > 0 &&
                   (!video || counts.value(QStringLiteral("video")).toInt() > 0);
        });
        EXPECT_TRUE(arrived) << QJsonDocument(counts).toJson().toStdString();
        runTask(awaitResult(monitor.close()));
    }
}

TEST_F(AiortcInteropTest, OurListenerHearsAiortc) {
    if (!enterWebRtcNamespace()) return;
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "audio and VP8" : "audio");
        IndependentPeer aiortc("monitor", video);
        // As monitor, aiortc speaks first: its offer is read before anything is sent to it.
        const auto offer = aiortc.read().value(QStringLiteral("sdp")).toString().toStdString();
        EXPECT_TRUE(LocalMonitorVideoPolicy::accepts(offer, true, video)) << offer;
        LocalAudioPeer listener([] { return true; }, LocalAudioRole::listener, sdk, timers, {.allowVideo = video});
        std::vector<std::string> candidates;
        forwardCandidates(listener, aiortc, candidates);
        const auto answer = runTask(awaitResult(listener.acceptMonitorOffer(offer)));
        aiortc.send({{QStringLiteral("type"), QStringLiteral("answer")}, {QStringLiteral("sdp"), QString::fromStdString(answer)}});
        // Kept outside the lambda so that a failure can print the last readings; in the audio
        // round `frames` stays 0 and is not asked for.
        std::int64_t bytes = 0;
        std::int64_t frames = 0;
        const bool arrived = spinUntil([&] {
            const auto audio = runTask(awaitResult(listener.receivedAudioBytes()));
            // No reading yet counts as 0 and keeps the loop going.
            bytes = audio ? audio->bytes : 0;
            if (video) {
                const auto seen = runTask(awaitResult(listener.receivedVideoFrames()));
                frames = seen ? seen->frames : 0;
            }
            return bytes > 0 && (!video || frames > 0);
        });
        EXPECT_TRUE(arrived) << "bytes " << bytes << " frames " << frames;
        runTask(awaitResult(listener.close()));
    }
}

}  // namespace
}  // namespace ulvox::test
