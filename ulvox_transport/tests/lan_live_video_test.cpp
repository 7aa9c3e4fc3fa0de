// Live video over the LAN between Alice's listener on 127.0.0.2 and Bob
// watching from 127.0.0.3, both as their discovery aliases: the exchange of
// signals, the watch rule, the 30-second watch deadline on virtual time, the
// per-source limit and the one release of a peer.
#include "ulvox_transport/lan/lan_live_video.h"

#include <QUrl>

#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::LanDevice;

// Builds the SDP text that the exchange test sends and compares whole at the watcher, so two calls
// must give the same string. The loop writes "AB" once and ":AB" 31 times: 32 colon-separated
// bytes, the length of a SHA-256 digest. The two media sections carry mid 0 and 1, the ids named
// in the BUNDLE line.
std::string liveVideoOffer() {
    std::string hex;
    for (int i = 0; i < 32; ++i) hex += i ? ":AB" : "AB";
    return "v=0\r\ns=-\r\na=group:BUNDLE 0 1\r\na=fingerprint:sha-256 " + hex +
           "\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\na=rtcp-mux\r\n"
           "a=rtpmap:111 opus/48000/2\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n"
           "a=sendonly\r\na=rtcp-mux\r\na=rtpmap:96 VP8/90000\r\n";
}

class LanLiveVideoTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // The listener and the peers are let go before the transports are disposed. The devices
        // were built on the base fixture's timers, so they are destroyed before the base TearDown
        // runs.
        hosted.reset();
        watcher.reset();
        accepted.clear();
        run(alice->transport->dispose());
        run(bob->transport->dispose());
        alice.reset();
        bob.reset();
        test::AsyncTest::TearDown();
    }

    // Starts Alice's listener and records what reaches it. The admission and filming answers are
    // read from the fixture when asked, not copied when the listener starts. A peer's signals are
    // connected before the peer enters accepted, so a test that has seen the peer there misses
    // none sent afterwards.
    void host(bool group = false) {
        hosted = run(alice->transport->hostLiveVideo([this](const std::string&) { return admitting; },
                                                     alice->device.discovery, liveVideoId, [this] { return filming; },
                                                     group));
        QObject::connect(hosted.get(), &LanLiveVideoHost::peerAccepted,
                         [this](std::shared_ptr<LanLiveVideoPeer> peer) {
                             QObject::connect(peer.get(), &LanLiveVideoPeer::signalReceived,
                                              [this](const LiveVideoSignal& signal) { atHost.push_back(signal); });
                             accepted.push_back(peer);
                         });
    }

    // Bob watches; both peers current.
    void watch(bool group = false) {
        const auto addresses = run(hosted->addresses());
        // ASSERT macros need a void function, and a failure here leaves this helper, not the test
        // that called it.
        ASSERT_EQ(addresses.size(), 1u);
        watcher = bob->transport->connectLiveVideo(addresses[0], bob->device.discovery, liveVideoId,
                                                   [] { return true; }, alice->device.discovery->id(), group);
        // Connected before the opening is awaited, so a signal that arrives early is recorded as
        // well.
        QObject::connect(watcher.get(), &LanLiveVideoPeer::signalReceived,
                         [this](const LiveVideoSignal& signal) { atWatcher.push_back(signal); });
        run(test::awaitResult(watcher->opening()));
        // The end of the watcher's opening says nothing about the host's side, which advances on
        // its own events. The size is tested first because accepted may still be empty.
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return accepted.size() == 1 && accepted[0]->current(); })));
    }

    // Both ends build their signals here, so they share the live video ID and the viewer ID. Tests
    // vary the method, and add a description for an offer or a proof for a group watch.
    LiveVideoSignal signal(LiveVideoMethod method, std::optional<std::string> description = std::nullopt,
                           std::optional<LiveVideoGroupProof> proof = std::nullopt) {
        return LiveVideoSignal(liveVideoId, method, viewerId, std::move(description), std::nullopt, std::nullopt,
                               std::move(proof));
    }

    std::unique_ptr<LanDevice> alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2");
    std::unique_ptr<LanDevice> bob = std::make_unique<LanDevice>(timers, "Bob", "127.0.0.3");
    std::string liveVideoId = newToken();
    std::string viewerId = newToken();
    bool admitting = true;
    bool filming = true;
    std::shared_ptr<LanLiveVideoHost> hosted;
    std::shared_ptr<LanLiveVideoPeer> watcher;
    std::vector<std::shared_ptr<LanLiveVideoPeer>> accepted;
    std::vector<LiveVideoSignal> atHost;
    std::vector<LiveVideoSignal> atWatcher;
};

TEST_F(LanLiveVideoTest, AHostAndAWatcherExchangeSignalsAfterOneWatch) {
    host();
    const auto notice = LiveVideoLanNotice::read(hosted->notice(), alice->device.discovery->id());
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->liveVideoId(), liveVideoId);
    watch();
    auto& listening = *accepted[0];
    EXPECT_EQ(watcher->remoteAlias(), std::optional<std::string>(alice->device.discovery->id()));
    EXPECT_EQ(listening.remoteAlias(), std::optional<std::string>(bob->device.discovery->id()));
    // Both ends must have arrived at the same transcript by themselves, since each holds its own
    // copy.
    EXPECT_EQ(watcher->transcript(), listening.transcript());

    // Nothing but a watch first, from the watcher only.
    const auto always = [] { return true; };
    // Three refusals before the watch: another method from the watcher, an offer from the host,
    // and a watch from the host, which is the wrong side for it.
    test::expectTaskError<StateError>(test::awaitResult(watcher->send(signal(LiveVideoMethod::stop), always)),
                                      "Live video alias retired");
    test::expectTaskError<StateError>(
        test::awaitResult(listening.send(signal(LiveVideoMethod::offer, liveVideoOffer()), always)),
        "Live video alias retired");
    test::expectTaskError<StateError>(test::awaitResult(listening.send(signal(LiveVideoMethod::watch), always)),
                                      "Live video alias retired");

    // This watch passes on the same peer after the refusals, so a refused send does not retire the
    // connection, although the error text speaks of retirement.
    run(test::awaitResult(watcher->send(signal(LiveVideoMethod::watch), always)));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return atHost.size() == 1; })));
    EXPECT_EQ(atHost[0].method(), LiveVideoMethod::watch);
    EXPECT_TRUE(listening.watching());
    // The watch is accepted once per peer. The offer that follows shows that refusing the second
    // one leaves the connection usable.
    test::expectTaskError<StateError>(test::awaitResult(watcher->send(signal(LiveVideoMethod::watch), always)),
                                      "Live video alias retired");
    run(test::awaitResult(listening.send(signal(LiveVideoMethod::offer, liveVideoOffer()), always)));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return atWatcher.size() == 1; })));
    EXPECT_EQ(atWatcher[0].description(), std::optional<std::string>(liveVideoOffer()));
    // Past the deadline, a watching peer stays.
    advance(31s);
    EXPECT_TRUE(listening.current());
}

TEST_F(LanLiveVideoTest, AWatcherThatSendsNoWatchWithin30SecondsIsDropped) {
    host();
    watch();
    auto listening = accepted[0];
    // The peer is current at 29 seconds and retired at 30, which pins the deadline to the second.
    // The clock is virtual, so no real time passes.
    advance(29s);
    EXPECT_TRUE(listening->current());
    advance(1s);
    EXPECT_TRUE(listening->retired());
    // The host retires its peer as the timer fires, but the watcher learns of it over the socket
    // and has to be waited for.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return watcher->retired(); })));
}

TEST_F(LanLiveVideoTest, TheWatchCarriesAGroupProofExactlyForAGroupLiveVideo) {
    // The proof is filler bytes, and the watch carrying it still goes through. What counts here is
    // whether a proof is present, not what it holds.
    const LiveVideoGroupProof proof{"member-1", Bytes(64, 0x3c)};
    const auto always = [] { return true; };
    for (const bool group : {false, true}) {
        SCOPED_TRACE(group ? "group" : "public");
        host(group);
        watch(group);
        // The refused signal has the wrong shape for the mode: no proof for a group, or a proof
        // for a public live video. It goes first, on the connection that then carries the right
        // one.
        const auto refused = group ? signal(LiveVideoMethod::watch) : signal(LiveVideoMethod::watch, std::nullopt, proof);
        const auto passing = group ? signal(LiveVideoMethod::watch, std::nullopt, proof) : signal(LiveVideoMethod::watch);
        test::expectTaskError<StateError>(test::awaitResult(watcher->send(refused, always)), "Live video alias retired");
        run(test::awaitResult(watcher->send(passing, always)));
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return accepted[0]->watching(); })));
        run(test::awaitResult(hosted->close()));
        EXPECT_TRUE(accepted[0]->retired());
        // The next round hosts on the same transport, so the old sockets must be gone first.
        // Clearing accepted matters too, because watch() waits for exactly one peer.
        ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !alice->transport->hasConnections(); })));
        accepted.clear();
        atHost.clear();
        liveVideoId = newToken();
        viewerId = newToken();
    }
}

TEST_F(LanLiveVideoTest, AThirdPendingSocketFromOneSourceGetsSessionLimit) {
    host();
    const auto addresses = run(hosted->addresses());
    // The listener's port is not fixed, so it is taken from the address that was announced.
    const auto tcpPort = static_cast<std::uint16_t>(QUrl(QString::fromStdString(addresses.at(0))).port());
    const auto path = LanTransport::liveVideoPath(liveVideoId);
    // These raw sockets send nothing after connecting, so they stay pending and count against
    // their source address. Both must be accepted before the third connects, or the third could be
    // judged while the count is still below two.
    test::LanWebSocketClient first("127.0.0.2", tcpPort, "127.0.0.3", path);
    test::LanWebSocketClient second("127.0.0.2", tcpPort, "127.0.0.3", path);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return accepted.size() == 2; })));
    EXPECT_EQ(alice->transport->pendingFrom("127.0.0.3"), 2);
    test::LanWebSocketClient third("127.0.0.2", tcpPort, "127.0.0.3", path);
    EXPECT_EQ(third.readClose(), std::make_optional(std::make_pair(4008, std::string("Session limit"))));
    // The refused socket is closed without being announced as a peer.
    EXPECT_EQ(accepted.size(), 2u);
}

TEST_F(LanLiveVideoTest, ClosingAPeerTwiceRunsOneRelease) {
    host();
    watch();
    int ended = 0;
    QObject::connect(watcher.get(), &LanLiveVideoPeer::ended, [&ended] { ++ended; });
    const auto first = watcher->close();
    const auto second = watcher->close();
    // The second call hands back the result of the first instead of starting another release, so
    // ended fires once.
    EXPECT_TRUE(first.sameAs(second));
    run(test::awaitResult(first));
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(watcher->current());
    EXPECT_EQ(watcher->remoteAlias(), std::nullopt);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return accepted[0]->retired(); })));
}

TEST_F(LanLiveVideoTest, RefusesListenersAndConnectionsThatCannotServe) {
    test::expectTaskError<FormatError>(
        alice->transport->hostLiveVideo({}, alice->device.discovery, "short", [] { return true; }),
        "Invalid live video ID");
    // The device identity is refused where the discovery alias is expected. The next case has the
    // right identity, but its filming check answers false.
    test::expectTaskError<StateError>(
        alice->transport->hostLiveVideo({}, alice->device.device, liveVideoId, [] { return true; }),
        "Live video listener unavailable");
    test::expectTaskError<StateError>(
        alice->transport->hostLiveVideo({}, alice->device.discovery, liveVideoId, [] { return false; }),
        "Live video listener unavailable");
    // With one listener running, a second is refused even under a fresh, valid ID.
    host();
    test::expectTaskError<StateError>(
        alice->transport->hostLiveVideo({}, alice->device.discovery, newToken(), [] { return true; }),
        "Live video listener unavailable");
    const auto address = "ws://127.0.0.2:1" + LanTransport::liveVideoPath(liveVideoId);
    // These errors come from the call itself rather than from an awaited task, hence expectError.
    // This case differs from a usable address in its scheme; the next has a good scheme but the
    // device identity.
    test::expectError<FormatError>(
        [&] { bob->transport->connectLiveVideo("wss://127.0.0.2:1" + LanTransport::liveVideoPath(liveVideoId),
                                               bob->device.discovery, liveVideoId, [] { return true; }, "x"); },
        "Invalid live video LAN address");
    test::expectError<StateError>(
        [&] { bob->transport->connectLiveVideo(address, bob->device.device, liveVideoId, [] { return true; }, "x"); },
        "Live video connection unavailable");
}

}  // namespace
}  // namespace ulvox
