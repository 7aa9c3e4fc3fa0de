// The live video surface over a scripted transport and scripted WebRTC
// peers: refused starts change nothing; a private call and its failure
// without a session; a private offer watched once; a stop while a public
// broadcast is still connecting leaves no host, no call and no lease; a
// failed stop, then one that succeeds.
#include "ulvoxen_app/live_video/live_video_surface.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <vector>

#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_transport/lan/lan_live_video.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/live_video/live_video_call.h"
#include "ulvoxen_app/live_video/live_video_feature.h"
#include "ulvoxen_app/live_video/testing/live_video_test_ports.h"
#include "ulvoxen_app/live_video/tests/live_video_fixture.h"
#include "ulvoxen_app/media/live/testing/scripted_video_renderer.h"
#include "ulvoxen_app/live_video/testing/group_live_video_member.h"

namespace ulvox::test {
namespace {

// Stands in for the app behind the surface under test. Private calls are answered from the maps,
// public ones go through the LAN device and group ones through the member device. Both devices are
// plain pointers that the fixture sets and owns; while one is null, the opens and watches that
// need it fail with an exception.
class ScriptedSurfaceTransport final : public LiveVideoSurfaceTransport {
public:
    explicit ScriptedSurfaceTransport(std::shared_ptr<ScriptedSdk> media) : m_media(std::move(media)) {}

    // Looks the contact up afresh on each call and returns a copy, so a test changes what the
    // surface sees by editing the map. privateLiveVideoOffer works the same way, which is how
    // erasing an offer can end a running watch.
    std::optional<transport::LiveVideoContact> privateLiveVideo(const std::string& contactId) override {
        const auto found = contacts.find(contactId);
        if (found == contacts.end()) return std::nullopt;
        return found->second;
    }
    std::optional<transport::PrivateLiveVideoOffer> privateLiveVideoOffer(const std::string& contactId) override {
        const auto found = offers.find(contactId);
        if (found == offers.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<std::shared_ptr<transport::GroupLiveVideoHost>> openGroupLiveVideo(std::string groupId,
                                                                                   std::string sessionId,
                                                                                   ViewerFilter exclusion,
                                                                                   Check current) override {
        // Thrown inside a coroutine, so the error is kept in the returned task and appears where
        // that is awaited. watchGroupLiveVideo is a plain function and throws straight at its
        // caller.
        if (!member) throw StateError(transport::kGroupLiveVideoUnavailable);
        co_return co_await member->video->openGroupLiveVideo(std::move(groupId), std::move(sessionId),
                                                             std::move(exclusion), std::move(current));
    }
    transport::GroupLiveVideoViewer watchGroupLiveVideo(const transport::GroupLiveVideoOffer& offer,
                                                        Check current) override {
        if (!member) throw MessageAdmissionCancelled();
        return member->video->watchGroupLiveVideo(offer, std::move(current));
    }
    std::optional<std::string> groupMemberName(const std::string&, const std::string& memberId) override {
        const auto found = names.find(memberId);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<std::shared_ptr<LanLiveVideoHost>> openPublicLiveVideo(
        std::string sessionId, std::function<void(const std::shared_ptr<LanLiveVideoHost>&)> onHost,
        ViewerFilter exclusion, Check current) override {
        // The order matters. The open is counted before the gate, so one that is still held
        // already shows in publicOpens. The check is asked after the gate, so an open whose
        // session went away while it was held ends as cancelled, and only one that is still wanted
        // gets as far as the error for a missing LAN.
        ++publicOpens;
        if (publicGate) co_await *publicGate;
        if (!current()) throw MessageAdmissionCancelled();
        if (!lan) throw StateError(transport::kLiveVideoRequiresLocalWifi);
        auto host = co_await lan->transport->hostLiveVideo(exclusion, lan->device.discovery, sessionId, current);
        // The surface is handed the host before this coroutine returns it. The copy kept in hosts
        // lets a test question the host after the surface has let go of it.
        onHost(host);
        hosts.push_back(host);
        co_return host;
    }
    std::shared_ptr<LanLiveVideoPeer> watchPublicLiveVideo(const transport::NearbyLiveVideo& video,
                                                           Check current) override {
        if (!lan) throw UnsupportedError("Local network unavailable");
        return lan->transport->connectLiveVideo(video.address, lan->device.discovery, video.videoId,
                                                std::move(current), video.publisherAlias);
    }
    QCoro::Task<void> stopPublicLiveVideo(std::shared_ptr<LanLiveVideoHost> host) override {
        // Counted before the null check, so a stop that has no host to close is counted too.
        ++publicStops;
        if (host) co_await host->close();
    }
    std::optional<std::string> publicLiveVideoWatcherName(const std::string& alias) override {
        const auto found = names.find(alias);
        if (found == names.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<void> blockAreaAuthor(std::string id) override {
        blocked.push_back(id);
        co_return;
    }
    std::shared_ptr<LocalAudioSdk> liveMedia() override { return m_media; }
    std::unique_ptr<LocalVideoRenderer> videoRenderer() override {
        auto renderer = std::make_unique<ScriptedVideoRenderer>();
        // The caller owns the renderer and only a plain pointer stays here. An entry may be used
        // just as long as the output that took the renderer is alive.
        renderers.push_back(renderer.get());
        return renderer;
    }
    std::vector<ScriptedVideoRenderer*> renderers;

    std::map<std::string, transport::LiveVideoContact> contacts;
    std::map<std::string, transport::PrivateLiveVideoOffer> offers;
    // Empty means that public opens run straight through. When set, each open waits on it until
    // the test calls complete(), which keeps the surface in its connecting state for as long as
    // the test needs.
    std::optional<SharedResult<void>> publicGate;
    int publicOpens = 0;
    int publicStops = 0;
    std::vector<std::string> blocked;
    // Serves both name lookups: group tests key it by the member's private profile id, LAN tests
    // by the viewer's discovery id. An id that is absent gives no name.
    std::map<std::string, std::string> names;
    // The device that hosts public live videos, when the test gives one.
    LanDevice* lan = nullptr;
    // The member device of group live videos, when the test gives one.
    GroupLiveVideoMember* member = nullptr;
    // One entry for each public open that succeeded, oldest first, so back() is the host of the
    // latest broadcast. Entries stay after a stop.
    std::vector<std::shared_ptr<LanLiveVideoHost>> hosts;

private:
    std::shared_ptr<ScriptedSdk> m_media;
};

class LiveVideoSurfaceTest : public LiveVideoFixture {
protected:
    void TearDown() override {
        // The surface uses the recording service, so it is closed before the base class resets the
        // services. Some tests close it themselves, hence the check.
        if (!surface.isClosed()) run(surface.onClose());
        LiveVideoFixture::TearDown();
    }
    // Builds a contact whose signals go through the given end and whose invitations land in
    // opened. The end is captured by reference, so it must live as long as the hook can be called;
    // the tests using it leave the surface inactive before their local end goes out of scope.
    transport::LiveVideoContact contactOf(ScriptedLiveVideoEnd& end) {
        transport::LiveVideoContact contact;
        contact.port = end.port();
        contact.open = [this, &end](LiveVideoInvitation invitation,
                                    transport::LiveVideoPort::Check check) -> QCoro::Task<void> {
            if (!end.current || !check()) throw MessageAdmissionCancelled();
            // Refuses the next refusedWithdrawals withdrawals and lets ordinary invitations pass.
            // It throws before the invitation is recorded, so with a count of 1, an invitation, a
            // refused withdrawal and a repeated one leave two entries in opened, not three.
            if (invitation.withdrawn() && refusedWithdrawals > 0) {
                --refusedWithdrawals;
                throw StateError("withdrawal refused");
            }
            opened.push_back(invitation);
            co_return;
        };
        return contact;
    }
    LiveVideoSurface::Check allowed() {
        // Reads the member each time it is called instead of fixing its value, so setting admitted
        // to false also reaches a session that has already started, once the surface checks again.
        return [this] { return admitted; };
    }
    // Turns the loop before and after awaiting the start, so that work the start leaves behind is
    // done as well. A start that fails still finishes normally here; tests read the outcome from
    // hasFailed().
    void settleStart(SharedResult<void> started) {
        settle();
        run(awaitResult(std::move(started)));
        settle();
    }

    bool admitted = true;
    int refusedWithdrawals = 0;
    int changes = 0;
    std::vector<LiveVideoInvitation> opened;
    // The order of these members matters: the transport is built from the base class's sdk, the
    // reference is bound to it, and the surface comes last because it takes both the transport and
    // the recording service. It is therefore also destroyed first.
    std::shared_ptr<ScriptedSurfaceTransport> transportOwner = std::make_shared<ScriptedSurfaceTransport>(sdk);
    ScriptedSurfaceTransport& transport = *transportOwner;
    LiveVideoSurface surface{transportOwner, *recording, timers};
};

TEST_F(LiveVideoSurfaceTest, RefusedStartsChangeNothing) {
    QObject::connect(&surface, &LiveVideoSurface::changed, [this] { ++changes; });
    admitted = false;
    // The check is already false when the start is made, so the surface must turn it down without
    // emitting changed and without asking the transport for anything.
    run(awaitResult(surface.broadcast(std::nullopt, allowed())));
    EXPECT_TRUE(surface.canStart());
    EXPECT_FALSE(surface.active());
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(transport.publicOpens, 0);

    // While a session is active, a second start is ignored.
    admitted = true;
    // Holds the first start inside the transport. Without the gate it would fail at once for want
    // of a LAN, and no session would be active when the second start arrives.
    transport.publicGate = SharedResult<void>();
    auto first = surface.broadcast(std::nullopt, allowed());
    settle();
    EXPECT_FALSE(surface.canStart());
    EXPECT_TRUE(surface.viewing()) << "a starting session counts as viewing";
    run(awaitResult(surface.broadcast(std::nullopt, allowed())));
    EXPECT_EQ(transport.publicOpens, 1);
    transport.publicGate->complete();
    // The check still holds when the gate opens, so the open reaches the missing LAN and fails. A
    // failed start leaves nothing to stop, which is why canStart() is true again beside
    // hasFailed().
    settleStart(first);
    EXPECT_TRUE(surface.hasFailed()) << "the public broadcast needed a LAN";
    EXPECT_TRUE(surface.canStart());

    // Closing: nothing starts any more.
    run(surface.onClose());
    // admitted is still true here, so the refusal comes from the closed surface alone; the count
    // of opens stays at 1.
    run(awaitResult(surface.broadcast(std::nullopt, allowed())));
    EXPECT_FALSE(surface.active());
    EXPECT_EQ(transport.publicOpens, 1);
}

TEST_F(LiveVideoSurfaceTest, APrivateCallWithoutASessionFailsAtOnce) {
    settleStart(surface.broadcast(std::string("contact"), allowed()));
    EXPECT_TRUE(surface.hasFailed());
    EXPECT_FALSE(surface.active());
    // Asking for a lease is the test's probe for the microphone: it is refused while a broadcast
    // holds one, so getting one shows that the failed call gave its own back or never took it.
    EXPECT_TRUE(recording->acquireLease()) << "no microphone kept";
}

TEST_F(LiveVideoSurfaceTest, APrivateCallInvitesTheContactAndEndsWithItsSession) {
    ScriptedLiveVideoEnd contact;
    transport.contacts["contact"] = contactOf(contact);
    // A contact takes precedence over a group. This transport has no member device, so had the
    // group been used, the open would have thrown and the surface would not be broadcasting.
    settleStart(surface.broadcast(std::string("contact"), allowed(), std::string("ignored group")));
    ASSERT_TRUE(surface.broadcasting());
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_FALSE(opened.front().withdrawn());
    EXPECT_TRUE(surface.watchers().empty()) << "a contact is no LAN viewer";
    EXPECT_EQ(surface.viewerCount(), 0U);

    // The contact's session goes: the call ends with it.
    contact.current = false;
    surface.synchronize();
    settle();
    EXPECT_FALSE(surface.active());
    EXPECT_FALSE(surface.broadcasting());
    EXPECT_TRUE(recording->acquireLease());
}

TEST_F(LiveVideoSurfaceTest, APrivateOfferIsWatchedOnce) {
    ScriptedLiveVideoEnd broadcaster;
    transport::PrivateLiveVideoOffer offer{contactOf(broadcaster), SocialProfileControl::newToken()};
    transport.offers["contact"] = offer;
    EXPECT_TRUE(surface.mayWatchPrivate(offer));
    settleStart(surface.watchPrivate("contact", offer, allowed()));
    EXPECT_TRUE(surface.viewing());
    EXPECT_FALSE(surface.connected());
    // The offer counts as used as soon as its watch runs, not only once that has ended.
    EXPECT_FALSE(surface.mayWatchPrivate(offer));
    ASSERT_EQ(broadcaster.count(LiveVideoMethod::watch), 1U);
    EXPECT_EQ(broadcaster.sent.front().session(), offer.id);

    run(awaitResult(surface.stop()));
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::stop), 1U);
    EXPECT_FALSE(surface.mayWatchPrivate(offer)) << "also after the watch ended";
    // The transport still lists this offer, so the refusal rests on the surface remembering it.
    // The attempt is reported as a failure, and the count of watches stays at 1 because no signal
    // goes out.
    settleStart(surface.watchPrivate("contact", offer, allowed()));
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::watch), 1U);
    EXPECT_TRUE(surface.hasFailed());

    // A new offer of the contact may be watched; a withdrawn one ends the watch.
    transport::PrivateLiveVideoOffer renewed{contactOf(broadcaster), SocialProfileControl::newToken()};
    // Same contact and same broadcaster with a new id: what is used up is the single offer, not
    // the contact. The new start also clears the failure left by the refused one.
    transport.offers["contact"] = renewed;
    settleStart(surface.watchPrivate("contact", renewed, allowed()));
    EXPECT_TRUE(surface.viewing());
    EXPECT_FALSE(surface.hasFailed());
    // Erasing the offer is how the script withdraws it. The watch goes on until synchronize()
    // looks the contact up again and finds nothing.
    transport.offers.erase("contact");
    surface.synchronize();
    settle();
    EXPECT_FALSE(surface.active());
}

TEST_F(LiveVideoSurfaceTest, AStopWhileConnectingLeavesNoHostCallOrLease) {
    transport.publicGate = SharedResult<void>();
    auto started = surface.broadcast(std::nullopt, allowed());
    settle();
    EXPECT_FALSE(recording->acquireLease()) << "the broadcast holds the microphone";
    // The stop is requested while the open still waits at the gate, so it cannot finish yet:
    // stopping() holds and a new start is barred until the gate opens.
    auto stopping = surface.stop();
    EXPECT_TRUE(surface.stopping());
    EXPECT_FALSE(surface.canStart());
    transport.publicGate->complete();
    settle();
    // Both results have to finish, and without an error: the stop, and the start that it overtook.
    run(awaitResult(stopping));
    run(awaitResult(started));
    EXPECT_FALSE(surface.active());
    EXPECT_FALSE(surface.publicBroadcast());
    EXPECT_FALSE(surface.hasFailed()) << "the stopped start's failure is dropped";
    EXPECT_TRUE(recording->acquireLease());
    EXPECT_TRUE(surface.canStart());
}

TEST_F(LiveVideoSurfaceTest, AFailedStopCanBeRetried) {
    ScriptedLiveVideoEnd contact;
    transport.contacts["contact"] = contactOf(contact);
    settleStart(surface.broadcast(std::string("contact"), allowed()));
    ASSERT_TRUE(surface.broadcasting());
    refusedWithdrawals = 1;
    // Unlike a start, a stop passes its error on through its result. The surface then keeps the
    // session's remains: it offers a retry and allows no new start until a stop has succeeded.
    expectTaskError<StateError>(awaitResult(surface.stop()), "withdrawal refused");
    EXPECT_TRUE(surface.canRetryStop());
    EXPECT_FALSE(surface.canStart());
    EXPECT_TRUE(surface.hasFailed());
    run(awaitResult(surface.stop()));
    EXPECT_FALSE(surface.canRetryStop());
    EXPECT_TRUE(surface.canStart());
    // The first entry is the invitation and the second the withdrawal that got through; the
    // refused one threw before it was recorded.
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_TRUE(opened.back().withdrawn());
}

TEST_F(LiveVideoSurfaceTest, LosingTheAdmissionEndsTheSession) {
    ScriptedLiveVideoEnd contact;
    transport.contacts["contact"] = contactOf(contact);
    settleStart(surface.broadcast(std::string("contact"), allowed()));
    ASSERT_TRUE(surface.broadcasting());
    // The private contact itself stays current, so only the lost admission can end this session.
    // That is an ordinary end, whereas a refused withdrawal in the test above counts as a failure.
    admitted = false;
    surface.synchronize();
    settle();
    EXPECT_FALSE(surface.active());
    EXPECT_FALSE(surface.hasFailed()) << "leaving the screen is no failure";
}

// The application going to the background ends a watch through the
// feature's suspend step; the surface then starts again on return, and the
// feature's close closes it.
TEST_F(LiveVideoSurfaceTest, TheBackgroundEndsAWatchAndCloseClosesTheSurface) {
    ScriptedLiveVideoEnd broadcaster;
    transport::PrivateLiveVideoOffer offer{contactOf(broadcaster), SocialProfileControl::newToken()};
    transport.offers["contact"] = offer;
    // The surface is a member of the fixture, so this pointer gets a deleter that does nothing.
    // The feature asks for the surface through a function that reads the pointer by reference, and
    // so sees it become null after the reset below.
    std::shared_ptr<LiveVideoSurface> open(&surface, [](LiveVideoSurface*) {});
    LiveVideoFeature feature([&open] { return open; });
    EXPECT_EQ(feature.registration().name, "liveVideo");
    EXPECT_TRUE(feature.registration().wireTypes.empty());
    settleStart(surface.watchPrivate("contact", offer, allowed()));
    ASSERT_TRUE(surface.viewing());
    // suspend() hands back nothing to wait for, so the loop is turned until the watch has ended
    // and its one stop has gone out.
    feature.suspend();
    settle();
    EXPECT_FALSE(surface.active());
    EXPECT_EQ(broadcaster.count(LiveVideoMethod::stop), 1U);
    EXPECT_TRUE(surface.canStart());
    run(feature.close());
    EXPECT_TRUE(surface.isClosed());
    open.reset();
    // The function now returns null: closing the feature again with no surface open must still
    // finish.
    run(feature.close());
}

// Public LAN viewers: Alice broadcasts from 127.0.0.2, Bob watches from
// 127.0.0.3 as his discovery alias.
class LiveVideoSurfaceLanTest : public LiveVideoSurfaceTest {
protected:
    void SetUp() override {
        // The transport keeps a plain pointer, so Alice's device must outlast each use the surface
        // makes of it; TearDown closes the surface while the device still exists.
        transport.lan = alice.get();
        transport.names[bob->device.discovery->id()] = "Bob";
    }
    void TearDown() override {
        // Works from the outside in: Bob's links, the surface, the kept hosts, then the two
        // transports beneath them. The devices belong to this class and are destroyed before the
        // surface in the base class, so the closing cannot be left to the destructors.
        for (auto& peer : bobPeers) run(awaitResult(peer->close()));
        bobPeers.clear();
        LiveVideoSurfaceTest::TearDown();
        transport.hosts.clear();
        run(alice->transport->dispose());
        run(bob->transport->dispose());
    }
    void broadcastPublicly() {
        // Hosts of earlier sessions stay in the list, so a test that broadcasts twice has to see
        // it grow by one. Only then is back() the host of this broadcast and not a closed one.
        const std::size_t before = transport.hosts.size();
        settleStart(surface.broadcast(std::nullopt, allowed()));
        ASSERT_TRUE(surface.broadcasting());
        ASSERT_EQ(transport.hosts.size(), before + 1);
    }
    // Bob connects; with `watch`, he asks to watch once his link is up.
    std::shared_ptr<LanLiveVideoPeer> bobConnects(bool watch = true) {
        const auto& host = transport.hosts.back();
        const auto addresses = run(host->addresses());
        EXPECT_FALSE(addresses.empty());
        auto peer = bob->transport->connectLiveVideo(addresses.front(), bob->device.discovery, host->liveVideoId(),
                                                     [] { return true; }, alice->device.discovery->id());
        bobPeers.push_back(peer);
        // A link refused at the door throws from opening(). The peer is returned all the same, so
        // a caller can see that it is no longer current; no watch is sent in that case.
        try {
            run(awaitResult(peer->opening()));
        } catch (const std::exception&) {
            return peer;
        }
        if (watch) {
            // Each watch carries a new viewer token, while Bob's discovery id stays the same. Two
            // links from him therefore differ in their token and can be recognised as one viewer
            // only by that id.
            run(awaitResult(peer->send(
                LiveVideoSignal(host->liveVideoId(), LiveVideoMethod::watch, SocialProfileControl::newToken()),
                [] { return true; })));
        }
        return peer;
    }
    bool watcherCountIs(std::size_t count) {
        // The signals cross a link between two devices, so the list is waited for and not expected
        // after a fixed number of turns.
        return runTask(waitUntil(timers, [&] { return surface.watchers().size() == count; }));
    }

    std::unique_ptr<LanDevice> alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2");
    std::unique_ptr<LanDevice> bob = std::make_unique<LanDevice>(timers, "Bob", "127.0.0.3");
    std::vector<std::shared_ptr<LanLiveVideoPeer>> bobPeers;
};

TEST_F(LiveVideoSurfaceLanTest, AWatchingPeerJoinsByNameAndAPeerWithoutAWatchDoesNot) {
    broadcastPublicly();
    // The link opens but no watch is sent. It is closed before Bob connects again, so that the
    // next link is not taken for a second one under his id.
    auto silent = bobConnects(false);
    settle();
    EXPECT_TRUE(surface.watchers().empty());
    run(awaitResult(silent->close()));
    bobConnects();
    ASSERT_TRUE(watcherCountIs(1));
    const auto watchers = surface.watchers();
    EXPECT_EQ(watchers.front().id, bob->device.discovery->id());
    EXPECT_EQ(watchers.front().name, std::optional<std::string>("Bob"));

    // A second link under the same viewer id is closed.
    auto second = bobConnects();
    EXPECT_TRUE(runTask(waitUntil(timers, [&] { return !second->current(); })));
    // The first link wins: the late one is closed and Bob keeps his single place in the list.
    EXPECT_EQ(surface.watchers().size(), 1U);
}

TEST_F(LiveVideoSurfaceLanTest, ARemovedViewerStaysOutUntilUndoneAndABlockedOneIsBlocked) {
    broadcastPublicly();
    auto first = bobConnects();
    ASSERT_TRUE(watcherCountIs(1));
    // With false the viewer is only removed and an undo is returned; with true, further down, the
    // viewer is also blocked and there is no undo.
    auto undo = surface.exclude(surface.watchers().front().peer, false);
    ASSERT_TRUE(undo.has_value());
    EXPECT_TRUE(surface.watchers().empty()) << "gone from the list at once";
    // The list changes at once, but the link is closed only afterwards, so its end is waited for.
    EXPECT_TRUE(runTask(waitUntil(timers, [&] { return !first->current(); })));
    // Refused at the door while excluded.
    auto refused = bobConnects();
    EXPECT_TRUE(runTask(waitUntil(timers, [&] { return !refused->current(); })));
    EXPECT_TRUE(surface.watchers().empty());

    (*undo)();
    bobConnects();
    ASSERT_TRUE(watcherCountIs(1));
    EXPECT_FALSE(surface.exclude(surface.watchers().front().peer, true).has_value());
    EXPECT_EQ(transport.blocked, std::vector<std::string>{bob->device.discovery->id()});
    (*undo)();  // An undo of an earlier exclusion lets nobody back.

    // A new session forgets its exclusions.
    run(awaitResult(surface.stop()));
    // blockAreaAuthor in the script just records the id and keeps nobody out. What bars Bob until
    // here is the exclusion held by the session, so he can join the broadcast that follows.
    EXPECT_GE(transport.publicStops, 1);
    EXPECT_FALSE(transport.hosts.back()->current()) << "the stop closed the host";
    broadcastPublicly();
    bobConnects();
    EXPECT_TRUE(watcherCountIs(1));
    EXPECT_FALSE(surface.hasFailed());
}

// Bob's surface watches Alice's public broadcast: his watch reaches her
// host, her sender offers, his viewer answers; once connected and given the
// video, his output shows it and her count shows one viewer.
TEST_F(LiveVideoSurfaceLanTest, APublicWatchConnectsAndShowsTheVideo) {
    broadcastPublicly();
    const auto& host = transport.hosts.back();
    const auto addresses = run(host->addresses());
    ASSERT_FALSE(addresses.empty());

    // Bob gets an SDK of his own, so his connections and Alice's are counted apart: his are in
    // bobSdk, hers in the fixture's sdk.
    auto bobSdk = std::make_shared<ScriptedSdk>();
    bobSdk->onConnection = [](ScriptedConnection& connection) {
        connection.answer = NativeDescription{"answer", testDescription(false, true)};
    };
    auto bobTransport = std::make_shared<ScriptedSurfaceTransport>(bobSdk);
    bobTransport->lan = bob.get();
    // This surface shares the recording service whose microphone Alice's broadcast is holding, so
    // the test also shows that watching does not depend on getting that lease.
    LiveVideoSurface watcher(bobTransport, *recording, timers);
    const transport::NearbyLiveVideo video{alice->device.discovery->id(), "Alice", host->liveVideoId(),
                                           addresses.front(), [] { return true; }};
    bool watching = true;
    auto started = watcher.watchPublic(video, [&] { return watching; });
    ASSERT_TRUE(runTask(waitUntil(timers, [&] { return started.isFinished(); })));
    ASSERT_TRUE(watcher.viewing());
    EXPECT_FALSE(watcher.hasFailed());
    ASSERT_TRUE(watcherCountIs(1));
    // The answer came back over the LAN: both scripted peers described.
    ASSERT_TRUE(runTask(waitUntil(timers, [&] {
        return bobSdk->connections.size() == 1 && bobSdk->connections.front()->local.has_value() &&
               !sdk->connections.empty();
    })));
    // The two numbers differ on purpose: watchers() lists Bob as soon as his watch has joined,
    // while viewerCount() waits for his connection and goes from 0 to 1 below.
    EXPECT_EQ(surface.viewerCount(), 0U) << "not connected yet";
    EXPECT_FALSE(watcher.connected());
    EXPECT_EQ(watcher.output(), nullptr);

    auto& bobConnection = *bobSdk->connections.front();
    // Scripted peers do not connect by themselves, so the test reports the state at both ends.
    // Each surface learns only of its own side.
    bobConnection.events->connectionState(NativeConnectionState::connected);
    sdk->connections.back()->events->connectionState(NativeConnectionState::connected);
    EXPECT_TRUE(watcher.connected());
    EXPECT_EQ(surface.viewerCount(), 1U);
    const NativeTrack track{"v", "video", nullptr};
    bobConnection.events->trackAdded(NativeTrackEvent{track, "r", track, {NativeStreamInfo{"s", "r", {}, {track}}}});
    settle();
    ASSERT_NE(watcher.output(), nullptr);
    ASSERT_EQ(bobTransport->renderers.size(), 1U);
    EXPECT_TRUE(runTask(waitUntil(timers, [&] { return watcher.output()->visible(); })));
    // An output is visible once the track is attached, but has an image only after the renderer
    // has delivered a frame; the next line plays that frame.
    EXPECT_FALSE(watcher.output()->hasImage()) << "no frame yet";
    bobTransport->renderers.front()->frame();
    EXPECT_TRUE(watcher.output()->hasImage());

    // Bob leaves the page: his watch ends, and Alice's viewer goes.
    watching = false;
    watcher.synchronize();
    EXPECT_TRUE(runTask(waitUntil(timers, [&] { return !watcher.active(); })));
    EXPECT_TRUE(watcherCountIs(0));
    EXPECT_FALSE(watcher.hasFailed());
    // The fixture does not know this second surface, so the test closes it here, before TearDown
    // disposes of Bob's transport.
    run(watcher.onClose());
}

// The broadcaster sends its sound and its picture in one stream, so the
// received video track's stream may already hold the sound when the picture
// arrives: whichever comes first, Bob's page shows the picture and nothing
// fails.
TEST_F(LiveVideoSurfaceLanTest, TheReceivedVideoIsShownWhateverTrackArrivesFirst) {
    const NativeTrack sound{"a", "audio", nullptr};
    const NativeTrack video{"v", "video", nullptr};
    // Each event lists the stream's tracks as they stand at that moment. The sound alone has an
    // empty video list, while a video that arrives second comes in a stream already holding the
    // sound.
    const NativeTrackEvent soundAlone{sound, "ra", sound, {NativeStreamInfo{"s", "r", {sound}, {}}}};
    const NativeTrackEvent videoAlone{video, "rv", video, {NativeStreamInfo{"s", "r", {}, {video}}}};
    const NativeTrackEvent videoAfterSound{video, "rv", video, {NativeStreamInfo{"s", "r", {sound}, {video}}}};
    const NativeTrackEvent soundAfterVideo{sound, "ra", sound, {NativeStreamInfo{"s", "r", {sound}, {video}}}};
    const struct {
        const char* name;
        std::vector<NativeTrackEvent> arrivals;
    } cases[] = {
        {"the video alone", {videoAlone}},
        {"the sound, then the video in the same stream", {soundAlone, videoAfterSound}},
        {"the video, then the sound in the same stream", {videoAlone, soundAfterVideo}},
    };
    for (const auto& arrival : cases) {
        SCOPED_TRACE(arrival.name);
        // Each round has a new broadcast, a new SDK for Bob and a new watcher, so his connection
        // and renderer are the first of their lists. Alice's SDK is shared by the rounds and keeps
        // collecting connections, which is why hers is taken with back().
        broadcastPublicly();
        const auto& host = transport.hosts.back();
        const auto addresses = run(host->addresses());
        ASSERT_FALSE(addresses.empty());
        auto bobSdk = std::make_shared<ScriptedSdk>();
        bobSdk->onConnection = [](ScriptedConnection& connection) {
            connection.answer = NativeDescription{"answer", testDescription(false, true)};
        };
        auto bobTransport = std::make_shared<ScriptedSurfaceTransport>(bobSdk);
        bobTransport->lan = bob.get();
        LiveVideoSurface watcher(bobTransport, *recording, timers);
        const transport::NearbyLiveVideo offer{alice->device.discovery->id(), "Alice", host->liveVideoId(),
                                               addresses.front(), [] { return true; }};
        auto started = watcher.watchPublic(offer, [] { return true; });
        ASSERT_TRUE(runTask(waitUntil(timers, [&] {
            return started.isFinished() && bobSdk->connections.size() == 1 &&
                   bobSdk->connections.front()->local.has_value() && !sdk->connections.empty();
        })));
        auto& bobConnection = *bobSdk->connections.front();
        bobConnection.events->connectionState(NativeConnectionState::connected);
        sdk->connections.back()->events->connectionState(NativeConnectionState::connected);
        for (const auto& event : arrival.arrivals) bobConnection.events->trackAdded(event);
        settle();
        EXPECT_FALSE(watcher.hasFailed());
        ASSERT_TRUE(watcher.connected());
        ASSERT_NE(watcher.output(), nullptr);
        ASSERT_EQ(bobTransport->renderers.size(), 1U);
        EXPECT_TRUE(runTask(waitUntil(timers, [&] { return watcher.output() && watcher.output()->visible(); })));
        bobTransport->renderers.front()->frame();
        EXPECT_TRUE(watcher.output() && watcher.output()->hasImage());
        EXPECT_FALSE(watcher.hasFailed());
        run(watcher.onClose());
        // Without this stop the next round's broadcast would be ignored as a second start, and no
        // new host would appear.
        run(awaitResult(surface.stop()));
    }
}

// A group of Alice and Bob: Alice broadcasts to it, Bob watches a member's
// offer with his proof and is listed under his member id and roster name;
// Alice removes him, undoes it, and he watches again.
class LiveVideoSurfaceGroupTest : public LiveVideoSurfaceTest {
protected:
    void SetUp() override {
        // Both functions read alice and bob when they are called, not here, so they can be written
        // before either exists but give an answer only once both are built. Each device is given
        // the same pair and thus the same view of the group.
        const auto roster = [this] {
            return std::vector<PeerProfile>{alice->lan.device.privateProfile, bob->lan.device.privateProfile};
        };
        const auto binding = [this] {
            GroupTalkieBinding captured;
            captured.groupId = kMemberGroup;
            captured.rosterDigest = std::string(64, 'd');
            captured.epoch = 3;
            captured.current = [] { return true; };
            // The check by id and the check by profile both ask members(), so the two cannot
            // disagree on who belongs to the group.
            captured.memberCurrent = [this](const std::string& id) { return members().contains(id); };
            captured.allows = [this](const PeerProfile& profile) { return members().contains(profile.id); };
            return captured;
        };
        alice = std::make_unique<GroupLiveVideoMember>(timers, "Alice", "127.0.0.2", roster, binding);
        bob = std::make_unique<GroupLiveVideoMember>(timers, "Bob", "127.0.0.3", roster, binding);
        run(alice->lan.transport->host());
        transport.member = alice.get();
        transport.names[bob->lan.device.privateProfile.id] = "Bob";
        bobSdk->onConnection = [](ScriptedConnection& connection) {
            connection.answer = NativeDescription{"answer", testDescription(false, true)};
        };
        bobTransport->member = bob.get();
    }
    void TearDown() override {
        // Bob's surface uses the recording service too, so it goes before the base class closes
        // Alice's surface and resets the services. Only then are the tasks cancelled, the group
        // video objects dropped and the transports under them disposed of.
        if (!bobSurface.isClosed()) run(bobSurface.onClose());
        LiveVideoSurfaceTest::TearDown();
        alice->tasks.cancel();
        bob->tasks.cancel();
        alice->video.reset();
        bob->video.reset();
        run(alice->lan.transport->dispose());
        run(bob->lan.transport->dispose());
    }
    std::set<std::string> members() const {
        return {alice->lan.device.privateProfile.id, bob->lan.device.privateProfile.id};
    }
    bool passes(const std::function<bool()>& condition) { return runTask(waitUntil(timers, condition)); }
    // Bob takes Alice's latest invitation and watches it.
    void bobWatches() {
        ASSERT_FALSE(alice->posted.empty());
        bob->video->receiveGroupLiveVideoInvitation(kMemberGroup, alice->lan.device.privateProfile,
                                                    alice->posted.back().invitation, [] { return true; });
        const auto offers = bob->video->groupLiveVideoOffers(kMemberGroup);
        // The test calls this helper twice, and there must be one offer each time: taking an
        // invitation again must not pile up offers.
        ASSERT_EQ(offers.size(), 1U);
        auto started = bobSurface.watchGroup(offers.front(), [] { return true; });
        ASSERT_TRUE(passes([&] { return started.isFinished(); }));
        ASSERT_TRUE(bobSurface.viewing());
        EXPECT_FALSE(bobSurface.hasFailed());
    }

    std::unique_ptr<GroupLiveVideoMember> alice;
    std::unique_ptr<GroupLiveVideoMember> bob;
    std::shared_ptr<ScriptedSdk> bobSdk = std::make_shared<ScriptedSdk>();
    std::shared_ptr<ScriptedSurfaceTransport> bobTransport = std::make_shared<ScriptedSurfaceTransport>(bobSdk);
    LiveVideoSurface bobSurface{bobTransport, *recording, timers};
};

TEST_F(LiveVideoSurfaceGroupTest, AMemberWatchesIsRemovedUndoneAndWatchesAgain) {
    // No contact but a group id makes this a group broadcast. One invitation is posted for the
    // whole group, and its two included entries match the two profiles in the roster.
    settleStart(surface.broadcast(std::nullopt, allowed(), std::string(kMemberGroup)));
    ASSERT_TRUE(surface.broadcasting());
    ASSERT_EQ(alice->posted.size(), 1U);
    EXPECT_EQ(alice->posted.front().included.size(), 2U);

    bobWatches();
    ASSERT_TRUE(runTask(waitUntil(timers, [&] { return surface.watchers().size() == 1; })));
    EXPECT_EQ(surface.watchers().front().id, bob->lan.device.privateProfile.id) << "the member the proof names";
    EXPECT_EQ(surface.watchers().front().name, std::optional<std::string>("Bob"));

    auto undo = surface.exclude(surface.watchers().front().peer, false);
    ASSERT_TRUE(undo.has_value());
    EXPECT_TRUE(surface.watchers().empty());
    // Bob's link went: his page's next check ends the watch.
    ASSERT_TRUE(passes([&] {
        // Bob's surface does not end the watch by itself when the link goes, so the condition
        // makes it check again on each try.
        bobSurface.synchronize();
        return !bobSurface.active();
    })) << "Bob's watch ended";
    (*undo)();
    bobWatches();
    EXPECT_TRUE(passes([&] { return surface.watchers().size() == 1; }));

    // Bob leaves; Alice's list follows.
    auto leaving = bobSurface.stop();
    EXPECT_TRUE(passes([&] { return leaving.isFinished() && surface.watchers().empty(); }));
    // The last viewer leaving does not end the broadcast; Alice stays on air with an empty list.
    EXPECT_TRUE(surface.broadcasting());
    EXPECT_FALSE(surface.hasFailed());
}

}  // namespace
}  // namespace ulvox::test
