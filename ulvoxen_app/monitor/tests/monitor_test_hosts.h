// Test doubles of the baby monitor's session layer: a control host whose
// route, permission, screen and battery the test sets, whose clock the test
// moves, and which records (or holds) every signal sent; and the shared
// descriptions and candidates the session's media checks accept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>

#include <gtest/gtest.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"

namespace ulvox::test {

// Twenty-four characters long, like the session ids in the transport tests. Both controls of a
// MonitorPair get this same id.
inline const std::string kMonitorSession = "SessionSessionSessionSes";

// Joins 32 pairs, the byte count of a SHA-256 digest. Only the first pair goes without a colon, so
// the hex part is 32 * 2 + 31 = 95 characters.
inline std::string monitorFingerprint() {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    return "a=fingerprint:sha-256 " + hex;
}

// One audio section, so the BUNDLE group names mid 0 alone. The direction is the describing side's
// own: true gives sendonly, false gives recvonly.
inline std::string monitorAudioDescription(bool sending) {
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n" + monitorFingerprint() +
           "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" +
           (sending ? "a=sendonly" : "a=recvonly") + "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n";
}

// The direction is written into both sections, so audio and video always agree. The BUNDLE line
// must name each mid used below it, here 0 and 1.
inline std::string monitorVideoDescription(bool sending) {
    const std::string direction = sending ? "a=sendonly" : "a=recvonly";
    return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n" + monitorFingerprint() +
           "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n" + direction +
           "\r\na=rtcp-mux\r\na=rtpmap:111 opus/48000/2\r\n"
           "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n" +
           direction + "\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
}

inline const std::string kMonitorCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

// The flags are read afresh on each call, so a test can change them between two steps without
// rebuilding the control.
class FakeMonitorHost final : public BabyMonitorControlHost {
public:
    bool allowedFlag = true;
    bool foregroundFlag = true;
    bool directFlag = true;
    bool failSends = false;
    bool holdSends = false;
    bool batteryFails = false;
    std::optional<int> batteryValue;
    // Points at a clock the test owns, which must outlive the host. Hosts given the same clock
    // move in time together.
    std::chrono::microseconds* clock = nullptr;
    std::vector<BabyMonitorSignal> sent;
    std::vector<SharedResult<void>> held;

    explicit FakeMonitorHost(std::chrono::microseconds& sharedClock) : clock(&sharedClock) {}

    QCoro::Task<void> send(BabyMonitorSignal signal, std::function<bool()> current) override {
        // Recorded before any check, so sent also holds signals whose send then throws. A test
        // that counts deliveries must not take sent as proof of success.
        sent.push_back(signal);
        if (!current()) throw StateError("Monitor contact unavailable");
        if (failSends) throw StateError("Monitor contact unavailable");
        if (holdSends) {
            SharedResult<void> wait;
            // The copy in held and the awaited result share one outcome: completing the copy, as
            // finish() does, resumes this send.
            held.push_back(wait);
            co_await wait;
        }
    }
    bool allowed() override { return allowedFlag; }
    bool foreground() override { return foregroundFlag; }
    bool directRoute() override { return directFlag; }
    // Three outcomes can be set up: a level, no level (nullopt), and a read that throws.
    // batteryFails wins over any batteryValue.
    std::optional<int> battery() override {
        if (batteryFails) throw StateError("battery unreadable");
        return batteryValue;
    }
    std::chrono::microseconds now() override { return *clock; }

    // With from set to an earlier sent.size(), only later signals are listed: 5 sent and from = 3
    // gives the last two. A from at or past the end gives an empty list.
    std::vector<BabyMonitorMethod> methods(std::size_t from = 0) const {
        std::vector<BabyMonitorMethod> out;
        for (std::size_t i = from; i < sent.size(); ++i) out.push_back(sent[i].method());
        return out;
    }
};

// Work that one pass sets off can run in a later one. Only pending events are handled; nothing
// here waits for a timer to fall due.
inline void settleEvents() {
    for (int i = 0; i < 4; ++i) QCoreApplication::processEvents();
}

// These name the two contacts, not the session. Each control is built with the other side's
// identity, and pump() passes the sender's.
inline const std::string kMonitorId = "monitor-identity";
inline const std::string kListenerId = "listener-identity";
namespace cap = babyMonitorCapability;
inline constexpr std::int64_t kAllOutputs =
    cap::record | cap::video | cap::recordVideo | cap::returnVoice | cap::calmingSound;

// A monitor and a listener whose hosts carry their signals to each other
// when the test pumps.
struct MonitorPair {
    // Must stay declared before the hosts, which keep its address. Copying or moving a pair would
    // leave the new hosts pointing at the old clock.
    std::chrono::microseconds clock{0};
    FakeMonitorHost monitorHost{clock};
    FakeMonitorHost listenerHost{clock};
    // Read once, in make(); a test that wants fewer capabilities changes them before that call.
    std::int64_t monitorCapabilities = cap::liveAudio | cap::noiseAlerts | kAllOutputs;
    std::int64_t listenerCapabilities = cap::listen | kAllOutputs;
    std::unique_ptr<BabyMonitorControl> monitor;
    std::unique_ptr<BabyMonitorControl> listener;
    std::vector<BabyMonitorSignal> atMonitor;
    std::vector<BabyMonitorSignal> atListener;
    // Index of the next signal in monitorHost.sent to deliver; toMonitor does the same for
    // listenerHost.sent. Clearing a sent list without resetting its index would hold back new
    // signals until the list grew past it.
    std::size_t toListener = 0;
    std::size_t toMonitor = 0;

    // Must run before any other step that uses the controls, which are null until then.
    // firstSequence goes to the listener only.
    void make(std::int64_t firstSequence = 0) {
        monitor = std::make_unique<BabyMonitorControl>(BabyMonitorRole::monitor, kMonitorSession, kListenerId,
                                                       monitorCapabilities, monitorHost);
        listener = std::make_unique<BabyMonitorControl>(BabyMonitorRole::listener, kMonitorSession, kMonitorId,
                                                        listenerCapabilities, listenerHost, nullptr, firstSequence);
        QObject::connect(monitor.get(), &BabyMonitorControl::signalAccepted,
                         [this](const BabyMonitorSignal& s) { atMonitor.push_back(s); });
        QObject::connect(listener.get(), &BabyMonitorControl::signalAccepted,
                         [this](const BabyMonitorSignal& s) { atListener.push_back(s); });
    }

    // The first settle lets pending sends reach their hold, and the second runs what completing
    // them resumed.
    void finish() {
        test::settleEvents();
        for (auto* host : {&monitorHost, &listenerHost}) {
            for (auto& wait : host->held) wait.complete();
        }
        test::settleEvents();
    }

    // Carries every signal sent so far to the other side, until quiet.
    void pump() {
        // A delivery can make the receiver answer at once, so passes repeat until one moves
        // nothing. A listener's request goes out in pass 1, the monitor's answer in pass 2, and
        // pass 3 finds both lists used up.
        for (bool moved = true; moved;) {
            moved = false;
            while (toListener < monitorHost.sent.size()) {
                listener->receive(kMonitorId, monitorHost.sent[toListener++]);
                moved = true;
            }
            while (toMonitor < listenerHost.sent.size()) {
                monitor->receive(kListenerId, listenerHost.sent[toMonitor++]);
                moved = true;
            }
        }
        test::settleEvents();
    }
    // Drops what is in flight instead of delivering it.
    void lose() {
        // Only the indexes move, so lost signals still show in sent and in methods().
        toListener = monitorHost.sent.size();
        toMonitor = listenerHost.sent.size();
    }

    // The first pump takes the request to the monitor, which must be ready before it can start.
    // The second carries the start back, and only then is the listener active.
    void reachActive() {
        EXPECT_TRUE(listener->requestLocally());
        pump();
        EXPECT_EQ(monitor->stage(), BabyMonitorStage::ready);
        EXPECT_TRUE(monitor->startLocally());
        EXPECT_TRUE(monitor->confirmedLocalCapture());
        pump();
        EXPECT_EQ(listener->stage(), BabyMonitorStage::active);
    }
};


}  // namespace ulvox::test
