// The sociable endpoint's scopes and the wave photo channel: a scope stays
// current only while nothing it captured changed and never comes back, a
// wave capture refuses without a gesture or a band; the channel announces
// only on the side that waved, serves queries only there, reads the waver's
// photo through the photo network under a read permit, and drops everything
// once finished.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/transport_service/testing/fake_profile_photo_network.h"
#include "test_support/expect_error.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/wave_photo.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/channels/sociable_endpoint.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"

namespace ulvox::test {
namespace {

// The sociable runtime's inputs an endpoint reads.
struct RuntimeInputs {
    // Compared by which object it is, not by the number inside: another object that also holds 1
    // counts as a different policy.
    std::shared_ptr<const void> token = std::make_shared<int>(1);
    std::optional<WaveAgeBand> band = WaveAgeBand::adults;
    bool bandThrows = false;
    bool tokenThrows = false;
    // Runs inside photoFor, in the middle of a capture, so a test can change an input after the
    // capture has begun and before it returns.
    std::function<void()> duringPhoto;

    // The callbacks keep a pointer to this struct and read its fields at each call. A test can
    // therefore change an input after a capture and have the scope see it, but the struct must
    // stay in place for as long as the endpoint is used.
    std::shared_ptr<SociableEndpoint> endpoint() {
        auto endpoint = std::make_shared<SociableEndpoint>();
        endpoint->band = [this]() -> std::optional<WaveAgeBand> {
            if (bandThrows) throw StateError("Age unknown");
            return band;
        };
        endpoint->policyToken = [this]() -> std::shared_ptr<const void> {
            if (tokenThrows) throw StateError("Policy unknown");
            return token;
        };
        endpoint->photoFor = [this](WaveAgeBand, std::function<bool()> current) -> std::optional<ProfilePhotoSource> {
            if (duringPhoto) duringPhoto();
            // The check handed in travels with the photo, so whoever holds the source can ask
            // later whether it may still be used.
            return ProfilePhotoSource{waveThumbnail(), std::move(current)};
        };
        return endpoint;
    }
};

TEST(SociableRequestScope, EveryChangedInputRetiresTheScopeForGood) {
    struct Case {
        const char* name;
        // Changes one input; the second call puts it back.
        std::function<void(RuntimeInputs&, SociableEndpoint&, SociableRequestScope&, bool& owner, bool& ownerThrows,
                           bool undo)>
            change;
    };
    // Kept outside the rows so that undoing the token change restores the very same object. A new
    // one would be a second change, and the scope would stay retired for the wrong reason.
    const auto original = std::make_shared<int>(1);
    const std::vector<Case> cases{
        {"retired", [](auto&, auto&, SociableRequestScope& scope, auto&, auto&, bool undo) {
             // Retiring has no way back, so the second call does nothing.
             if (!undo) scope.retire();
         }},
        {"endpoint closed", [](auto&, SociableEndpoint& endpoint, auto&, auto&, auto&, bool undo) {
             endpoint.closed = !undo;
         }},
        {"policy token replaced", [original](RuntimeInputs& inputs, auto&, auto&, auto&, auto&, bool undo) {
             // The replacement holds the same number as the original, so the scope can retire only
             // because it is a different object.
             inputs.token = undo ? original : std::make_shared<int>(1);
         }},
        {"policy token unreadable", [](RuntimeInputs& inputs, auto&, auto&, auto&, auto&, bool undo) {
             inputs.tokenThrows = !undo;
         }},
        {"owner check false", [](auto&, auto&, auto&, bool& owner, auto&, bool undo) { owner = undo; }},
        {"owner check throwing", [](auto&, auto&, auto&, auto&, bool& ownerThrows, bool undo) {
             ownerThrows = !undo;
         }},
        {"band changed", [](RuntimeInputs& inputs, auto&, auto&, auto&, auto&, bool undo) {
             inputs.band = undo ? WaveAgeBand::adults : WaveAgeBand::teenagers;
         }},
        {"band gone", [](RuntimeInputs& inputs, auto&, auto&, auto&, auto&, bool undo) {
             // The optional type is written out because a band and nullopt have no common type in
             // a conditional expression.
             inputs.band = undo ? std::optional<WaveAgeBand>(WaveAgeBand::adults) : std::nullopt;
         }},
        {"band unreadable", [](RuntimeInputs& inputs, auto&, auto&, auto&, auto&, bool undo) {
             inputs.bandThrows = !undo;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeInputs inputs;
        inputs.token = original;
        const auto endpoint = inputs.endpoint();
        bool owner = true;
        bool ownerThrows = false;
        // The owner check reads both flags by reference, so the changes made below reach it. The
        // two false arguments ask for neither a wave nor a local gesture.
        const auto scope = endpoint->capture(
            [&] {
                if (ownerThrows) throw StateError("Owner gone");
                return owner;
            },
            false, false);
        ASSERT_TRUE(scope->current());
        EXPECT_EQ(scope->currentBand(), WaveAgeBand::adults);
        c.change(inputs, *endpoint, *scope, owner, ownerThrows, false);
        // Read while the input is changed. The checks after the undo then show that a scope once
        // found stale stays so, even with every input back at its former value.
        EXPECT_FALSE(scope->current());
        EXPECT_EQ(scope->currentBand(), std::nullopt);
        c.change(inputs, *endpoint, *scope, owner, ownerThrows, true);
        EXPECT_FALSE(scope->current());
        EXPECT_FALSE(scope->currentCheck()());
    }
}

TEST(SociableRequestScope, WaveCapturesRefuseWithoutGestureOrBand) {
    struct Case {
        const char* name;
        std::function<void(RuntimeInputs&)> prepare;
        bool gesture;
        const char* message;
    };
    const std::vector<Case> cases{
        {"no local gesture", [](RuntimeInputs&) {}, false, "A wave requires an explicit local gesture"},
        {"no band", [](RuntimeInputs& inputs) { inputs.band.reset(); }, true, "Sociable request unavailable"},
        {"unreadable policy token", [](RuntimeInputs& inputs) { inputs.tokenThrows = true; }, true,
         "Sociable request unavailable"},
        {"band lost while the photo was obtained",
         [](RuntimeInputs& inputs) { inputs.duringPhoto = [&inputs] { inputs.band.reset(); }; }, true,
         "Sociable request retired during source capture"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeInputs inputs;
        c.prepare(inputs);
        const auto endpoint = inputs.endpoint();
        expectError<StateError>([&] { (void)endpoint->capture([] { return true; }, true, c.gesture); }, c.message);
    }
}

TEST(SociableRequestScope, AWaveKeepsItsPhotoWhileCurrentAndAClosedEndpointGivesADeadScope) {
    RuntimeInputs inputs;
    const auto endpoint = inputs.endpoint();
    // Same owner check as for the listener below, but asked for as a wave with a gesture; only
    // then does the scope carry a photo.
    const auto wave = endpoint->capture([] { return true; }, true, true);
    ASSERT_TRUE(wave->photo());
    EXPECT_EQ(wave->photo()->thumbnail, waveThumbnail());
    EXPECT_TRUE(wave->photo()->current());
    const auto listener = endpoint->capture([] { return true; }, false, false);
    EXPECT_FALSE(listener->photo());

    inputs.band = WaveAgeBand::teenagers;
    EXPECT_FALSE(wave->photo());
    // The source obtained for the wave follows the scope.
    EXPECT_FALSE(endpoint->capture([] { return true; }, false, false)->photo());

    // A listening capture on a closed endpoint returns a scope that is already dead, whereas the
    // wave captures in the test above throw. Callers of this form have to look at current().
    endpoint->closed = true;
    EXPECT_FALSE(endpoint->canSend());
    const auto dead = endpoint->capture([] { return true; }, false, false);
    EXPECT_FALSE(dead->current());
    // The band is made unreadable before the endpoint is opened again, so the second false comes
    // from the band alone. canSend() must answer false here and not let the exception out.
    inputs.bandThrows = true;
    endpoint->closed = false;
    EXPECT_FALSE(endpoint->canSend());
}

// --- the channel on a pair of sociable sessions ----------------------------------------

class TestIngress : public MeshDirectIngress {};

// Frames one session writes for its photo reach the other session as if
// they came in on its photo link.
class PhotoLink {
public:
    // Each link has its own ingress object, and a frame counts as a photo frame only if it arrives
    // with exactly that one. The object carries no data; its identity is all that matters.
    const std::shared_ptr<const MeshDirectIngress> incoming = std::make_shared<TestIngress>();
    int framesWritten = 0;

    // The installed callbacks point back to this link, so it must not move or go away while a
    // session can still call them.
    void install(SecureSessionOptions& options) {
        options.wavePhotoEgressCurrent = [] { return true; };
        options.wavePhotoIngressCurrent = [this](const std::shared_ptr<const MeshDirectIngress>& ingress) {
            return ingress == incoming;
        };
        options.writeWavePhoto = [this](Bytes frame, std::function<bool()> current) {
            return write(std::move(frame), std::move(current));
        };
    }
    // Frames are delivered under the receiver's ingress, because the receiving session compares
    // with its own link. Both sessions have to exist by now, and the links are joined before they
    // start, so that no frame is written without a peer.
    void connectTo(SecureSession& peer, const PhotoLink& peerLink) {
        m_peer = &peer;
        m_peerIngress = peerLink.incoming;
    }

private:
    QCoro::Task<void> write(Bytes frame, std::function<bool()> current) {
        // The right to send is checked at the moment of writing, and a frame that has lost it is
        // neither counted nor delivered.
        if (!current()) throw WavePhotoUnavailable();
        ++framesWritten;
        QPointer<SecureSession> peer = m_peer;
        // Queued delivery keeps the receiver from running inside the sender's call, so tests
        // settle before they look at the other side. The QPointer turns null if the peer is
        // destroyed first, and the frame is then dropped.
        QMetaObject::invokeMethod(
            peer.data(),
            [peer, frame, ingress = m_peerIngress] {
                if (peer) peer->deliverFrame(SecureSessionFrame(frame, ingress));
            },
            Qt::QueuedConnection);
        co_return;
    }

    QPointer<SecureSession> m_peer;
    std::shared_ptr<const MeshDirectIngress> m_peerIngress;
};

// Joins two started sessions by a photo link in each direction and gives each side a channel on
// its own fake network. SetUp() prepares the sessions, and a test calls makeChannels() when it
// wants the channels. The flags aliceOwner, bobOwner and sourceHolds are read at each check, so a
// test can withdraw a condition later; the two counters record how often each channel reported a
// change.
class WavePhotoChannelTest : public SessionPairTest {
protected:
    // Alice waves (adults), Bob is waved at; both may see adults.
    void SetUp() override {
        SessionPairTest::SetUp();
        build(options(WaveAgeBand::adults, aliceLink), options(std::nullopt, bobLink));
        aliceLink.connectTo(*b, bobLink);
        bobLink.connectTo(*a, aliceLink);
        startBoth();
        ASSERT_TRUE(a->waveReady());
        ASSERT_TRUE(b->waveReady());
        // The hook is stored in the network itself, so it captures a plain pointer; a shared one
        // would make the network keep itself alive for good.
        aliceNetwork->waveSource = [network = aliceNetwork.get()](const ProfilePhotoLink& link) {
            return WavePhotoChannel::sourceFor(link, *network);
        };
    }

    // The band selects the side: with one, the session is the user's own request and carries the
    // wave, and without one it is the side waved at. The current band is adults for both.
    SecureSessionOptions options(std::optional<WaveAgeBand> band, PhotoLink& link) {
        SecureSessionOptions o;
        o.supportsSociable = true;
        o.requestedByUser = band.has_value();
        o.localWaveBand = band;
        o.currentWaveBand = [] { return std::optional<WaveAgeBand>(WaveAgeBand::adults); };
        link.install(o);
        return o;
    }

    // Only Alice can have a photo source, and withPhoto false leaves her a channel without one.
    // Bob's channel is also put into a connection request, through which the tests see what the
    // request reports about the photo.
    void makeChannels(bool withPhoto = true) {
        std::optional<ProfilePhotoSource> source;
        if (withPhoto) source = ProfilePhotoSource{waveThumbnail(), [this] { return sourceHolds; }};
        aliceChannel = WavePhotoChannel::create([this] { ++aliceChanges; }, [this] { return aliceOwner; },
                                                aliceNetwork, a->peerProfile()->id, *a, source);
        bobChannel = WavePhotoChannel::create([this] { ++bobChanges; }, [this] { return bobOwner; }, bobNetwork,
                                              b->peerProfile()->id, *b, std::nullopt);
        PeerConnectionRequest::Fields fields;
        fields.wave = true;
        fields.wavePhoto = bobChannel;
        PeerConnectionRequest::Actions actions;
        actions.accept = []() -> QCoro::Task<void> { co_return; };
        actions.reject = []() -> QCoro::Task<void> { co_return; };
        shown = std::make_shared<PeerConnectionRequest>(std::move(fields), std::move(actions));
    }

    // Emits the session's signal directly, without passing the link, so a query can be presented
    // to either side, even one that would not normally get it.
    static void deliverQuery(SecureSession& session) {
        ReceivedWavePhoto photo;
        photo.method = WavePhotoMethod::control;
        photo.control = ReceivedProfilePhotoControl{};
        photo.control->method = ProfilePhotoMethod::query;
        photo.control->id = "queryQueryQueryQueryQuer";
        Q_EMIT session.wavePhotoReceived(photo);
    }

    PhotoLink aliceLink;
    PhotoLink bobLink;
    std::shared_ptr<FakeProfilePhotoNetwork> aliceNetwork = std::make_shared<FakeProfilePhotoNetwork>();
    std::shared_ptr<FakeProfilePhotoNetwork> bobNetwork = std::make_shared<FakeProfilePhotoNetwork>();
    std::shared_ptr<WavePhotoChannel> aliceChannel;
    std::shared_ptr<WavePhotoChannel> bobChannel;
    std::shared_ptr<PeerConnectionRequest> shown;
    bool aliceOwner = true;
    bool bobOwner = true;
    bool sourceHolds = true;
    int aliceChanges = 0;
    int bobChanges = 0;
};

TEST_F(WavePhotoChannelTest, TheReceiverReadsTheWaversPhotoInBlocks) {
    makeChannels();
    EXPECT_FALSE(shown->wavePhotoAvailable());
    run(aliceChannel->announce().wait({}));
    settle();
    EXPECT_EQ(bobChanges, 1);
    EXPECT_TRUE(shown->wavePhotoAvailable());

    const auto consultation = bobChannel->open([] { return true; });
    ASSERT_TRUE(consultation->current());
    const auto photo = run(consultation->request({}));
    ASSERT_TRUE(photo);
    EXPECT_EQ(*photo, waveThumbnail());
    // One query and one request from Bob; an offer and three blocks from Alice.
    EXPECT_EQ(bobNetwork->sent,
              (std::vector<ProfilePhotoMethod>{ProfilePhotoMethod::query, ProfilePhotoMethod::request}));
    // One offer and three blocks make four messages, which shows that the photo is split and not
    // sent in one piece.
    EXPECT_EQ(aliceNetwork->sent.size(), 4U);
    run(consultation->close().wait({}));
    EXPECT_EQ(bobNetwork->retiredDrains, 1);
}

// The same read with the social runtime's own network on both sides: its
// offers, block serving and pulls, on the session pair's virtual time.
class WavePhotoRealNetworkTest : public WavePhotoChannelTest {
protected:
    // Clock and timers both come from the test, so the network's waiting runs on virtual time. The
    // timers belong to the fixture, hence the empty deleter.
    std::shared_ptr<ProfilePhotoNetwork> realNetwork() {
        ProfilePhotoNetwork::Hooks hooks;
        hooks.now = clockFunction();
        hooks.timers = std::shared_ptr<TimerFactory>(&timers, [](TimerFactory*) {});
        return std::make_shared<ProfilePhotoNetwork>(std::move(hooks));
    }
};

TEST_F(WavePhotoRealNetworkTest, TheReceiverReadsTheWaversPhotoInBlocks) {
    // makeChannels() would bind the channels to the fake networks, so this test creates its own
    // channels on the real ones.
    const auto alicePhotos = realNetwork();
    const auto bobPhotos = realNetwork();
    alicePhotos->waveSource = [network = alicePhotos.get()](const ProfilePhotoLink& link) {
        return WavePhotoChannel::sourceFor(link, *network);
    };
    const auto source = ProfilePhotoSource{waveThumbnail(), [this] { return sourceHolds; }};
    aliceChannel = WavePhotoChannel::create([this] { ++aliceChanges; }, [this] { return aliceOwner; }, alicePhotos,
                                            a->peerProfile()->id, *a, source);
    bobChannel = WavePhotoChannel::create([this] { ++bobChanges; }, [this] { return bobOwner; }, bobPhotos,
                                          b->peerProfile()->id, *b, std::nullopt);
    run(aliceChannel->announce().wait({}));
    settle();
    ASSERT_EQ(bobChanges, 1);

    const auto consultation = bobChannel->open([] { return true; });
    ASSERT_TRUE(consultation->current());
    const auto photo = run(consultation->request({}));
    ASSERT_TRUE(photo);
    EXPECT_EQ(*photo, waveThumbnail());
    settle();
    // Every block served: Alice's offer is retired.
    EXPECT_EQ(alicePhotos->liveOffers(), 0U);
    run(consultation->close().wait({}));
    EXPECT_EQ(bobPhotos->runningDownloads(), 0U);
    run(bobChannel->finish().wait({}));
    run(aliceChannel->finish().wait({}));
}

TEST_F(WavePhotoChannelTest, AWaverWithoutPhotoAnnouncesFalseAndTheReceiverNeverAnnounces) {
    makeChannels(false);
    // Starting the sessions may already have written frames, so the test compares with the count
    // at this point and not with zero.
    const int bobFrames = bobLink.framesWritten;
    // Announcing on the side that did not wave is no error: the result is finished at once, and no
    // frame is written.
    const auto silent = bobChannel->announce();
    EXPECT_TRUE(silent.isFinished());
    EXPECT_FALSE(silent.isFailed());
    EXPECT_EQ(bobLink.framesWritten, bobFrames);

    run(aliceChannel->announce().wait({}));
    settle();
    // An announcement of "no photo" still counts as a change, because the receiver now knows the
    // answer. Opening is refused all the same.
    EXPECT_EQ(bobChanges, 1);
    EXPECT_FALSE(b->peerWavePhotoAvailable());
    EXPECT_FALSE(shown->wavePhotoAvailable());
    expectError<WavePhotoUnavailable>([&] { (void)bobChannel->open([] { return true; }); },
                                      WavePhotoUnavailable::kMessage);
}

TEST_F(WavePhotoChannelTest, QueriesAreServedOnlyOnTheSideThatWavedWhileItsPhotoHolds) {
    struct Case {
        const char* name;
        bool atWaver;
        bool photoHolds;
        std::size_t served;
    };
    const std::vector<Case> cases{
        {"at the waver with its photo", true, true, 1},
        {"at the waver whose photo no longer holds", true, false, 0},
        {"at the side that did not wave", false, true, 0},
    };
    makeChannels();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Changed after the channels were made, so the waver's channel must ask its source again
        // for each query. The second row expects 0 for that reason, while the third expects 0
        // although the flag is true, because Bob did not wave.
        sourceHolds = c.photoHolds;
        // Both networks serve all three rows, so a query counted in the row before has to be
        // cleared.
        aliceNetwork->received.clear();
        bobNetwork->received.clear();
        deliverQuery(c.atWaver ? *a : *b);
        auto& network = c.atWaver ? *aliceNetwork : *bobNetwork;
        EXPECT_EQ(network.received.size(), c.served);
    }
}

TEST_F(WavePhotoChannelTest, AfterFinishMessagesAreDroppedAndOpenFails) {
    makeChannels();
    run(aliceChannel->announce().wait({}));
    settle();
    const auto finishing = aliceChannel->finish();
    run(finishing.wait({}));
    EXPECT_TRUE(aliceChannel->finished());
    EXPECT_EQ(aliceChanges, 1);
    EXPECT_EQ(aliceNetwork->quiescingDrains, 1);
    // Once: a second finish hands back the first.
    run(aliceChannel->finish().wait({}));
    // The count is still 1, so the second finish() started no drain of its own.
    EXPECT_EQ(aliceNetwork->quiescingDrains, 1);
    EXPECT_FALSE(aliceChannel->current());
    // The query would have been served before finish(); now it must not reach the network, and the
    // channel no longer gives out its photo source either.
    deliverQuery(*a);
    EXPECT_TRUE(aliceNetwork->received.empty());
    EXPECT_FALSE(WavePhotoChannel::sourceFor(aliceChannel->sourceLink(), *aliceNetwork));

    run(bobChannel->finish().wait({}));
    // Alice has announced a photo, so the refusal comes from the finished channel and is a
    // cancellation, not the "unavailable" error of a missing photo.
    expectError<ProfilePhotoCancelled>([&] { (void)bobChannel->open([] { return true; }); },
                                       ProfilePhotoCancelled::kMessage);
    // The side that did not wave has nothing to announce, finished or not.
    EXPECT_TRUE(bobChannel->announce().isFinished());

    // Closing twice is allowed, and the drain is retired only once.
    run(bobChannel->close().wait({}));
    run(bobChannel->close().wait({}));
    EXPECT_EQ(bobNetwork->retiredDrains, 1);
}

TEST_F(WavePhotoChannelTest, AFailedOwnerCheckRetiresTheChannelForGood) {
    makeChannels();
    bobOwner = false;
    // The channel is asked while the owner check fails. Restoring the owner afterwards must not
    // revive it, and its admission stays shut as well.
    EXPECT_FALSE(bobChannel->current());
    bobOwner = true;
    EXPECT_FALSE(bobChannel->current());
    EXPECT_TRUE(bobChannel->retired());
    EXPECT_FALSE(bobChannel->admission()->open());
}

TEST_F(WavePhotoChannelTest, ABusyNetworkRefusesTheDownloadAndReleasesThePermit) {
    makeChannels();
    run(aliceChannel->announce().wait({}));
    settle();
    // Makes the network look occupied by downloads elsewhere, so open() fails only after the
    // session has granted its read permit.
    bobNetwork->elsewhere = 2;
    expectError<ProfilePhotoBusy>([&] { (void)bobChannel->open([] { return true; }); }, ProfilePhotoBusy::kMessage);
    bobNetwork->elsewhere = 0;
    // Proves that the permit came back: the session allows one reader at a time, so a permit kept
    // by the failed attempt would make this call throw.
    const auto consultation = bobChannel->open([] { return true; });
    EXPECT_TRUE(consultation->current());
    // One reader at a time: the session refuses another while it reads.
    expectError<WavePhotoUnavailable>([&] { (void)bobChannel->open([] { return true; }); },
                                      WavePhotoUnavailable::kMessage);
    run(consultation->close().wait({}));
    EXPECT_FALSE(consultation->current());
    // Closing the consultation frees the session for the next reader.
    EXPECT_TRUE(bobChannel->open([] { return true; })->current());
}

}  // namespace
}  // namespace ulvox::test
