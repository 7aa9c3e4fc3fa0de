// Waves between sociable sessions: the wave exchange, wave photos over a
// separate wave-photo link while the wave is current, retirement (the band
// changes, the user stops looking, code approval, decline) that stops all
// wave traffic without telling the peer, refusals of malformed wave
// messages, and the one-use sociable session setup.
#include "ulvox_transport/session/secure_session.h"

#include <QPointer>

#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_transport/session/sociable_session_setup.h"
#include "ulvox_transport/session/wave_photo.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of WaveAgeBand itself; inside the unnamed namespace below it would not be found. Failures then
// show the band's name and not a raw value.
inline void PrintTo(WaveAgeBand band, std::ostream* out) { *out << waveAgeBandName(band); }

namespace {

using namespace std::chrono_literals;

// Shared by all photo messages here, since a request has to carry the id of the query that came
// before it.
const std::string kPhotoId = "photoPhotoPhotoPhotoPhot";

// Holds nothing. An ingress is recognised by the address of its object, so two instances count as
// two different links.
class TestIngress : public MeshDirectIngress {};

// Stands in for the transport's wave-photo mesh link: frames written on one
// side reach the peer session as mesh frames that came in on the peer's
// photo link. Either side may stop being current, fail or hold its writes.
class FakeWavePhotoLink {
public:
    // The direct link the peer's photo frames come in on.
    const std::shared_ptr<const MeshDirectIngress> incoming = std::make_shared<TestIngress>();
    // Consulted in four places: by the session's egress and ingress checks, and by write() both
    // before and after the frame leaves. Clearing it during a held write therefore makes that
    // write fail at its end.
    bool current = true;
    // Delivered frames carry this ingress instead of the peer's photo link.
    std::shared_ptr<const MeshDirectIngress> spoofedIngress;
    // While this is set, a write waits here with its frame already encrypted, which lets a test
    // change something in the middle of a send.
    std::optional<SharedResult<void>> hold;
    // Counted after the wait and before the last check, so a write that ends as unavailable may
    // still have sent its frame and been counted.
    int framesWritten = 0;

    // Frames must arrive under the ingress that the receiving side knows as its own. For Alice's
    // link that is bobSide's incoming, so the peer's link is passed along with the peer's session.
    void connectTo(SecureSession& peer, const FakeWavePhotoLink& peerLink) {
        m_peer = &peer;
        m_peerIngress = peerLink.incoming;
    }

    void install(SecureSessionOptions& options) {
        options.wavePhotoEgressCurrent = [this] { return current; };
        // Compares pointers, not contents: a frame is accepted only if it carries this very
        // ingress object and the link is current.
        options.wavePhotoIngressCurrent = [this](const std::shared_ptr<const MeshDirectIngress>& ingress) {
            return current && ingress == incoming;
        };
        options.writeWavePhoto = [this](Bytes frame, std::function<bool()> stillCurrent) {
            return write(std::move(frame), std::move(stillCurrent));
        };
    }

private:
    // Refuses at once if the link or the sender's reason is out of date, then waits if held, hands
    // the frame over, and checks both again. The second check matters because either may have
    // changed during the wait.
    QCoro::Task<void> write(Bytes frame, std::function<bool()> stillCurrent) {
        if (!current || !stillCurrent()) throw WavePhotoUnavailable();
        if (hold) co_await *hold;
        ++framesWritten;
        // A QPointer turns null when the session is deleted. It is tested again inside the queued
        // call, since the session may disappear between the write and the delivery.
        QPointer<SecureSession> peer = m_peer;
        const auto ingress = spoofedIngress ? spoofedIngress : m_peerIngress;
        // Queued, so the receiver handles the frame from the event loop and not inside the
        // sender's own call. Without this, an answer could re-enter the sender in the middle of
        // its write.
        QMetaObject::invokeMethod(
            peer.data(),
            [peer, frame, ingress] {
                if (peer) peer->deliverFrame(SecureSessionFrame(frame, ingress));
            },
            Qt::QueuedConnection);
        // Like the mesh link, it reports what stopped being current during the send.
        if (!current || !stillCurrent()) throw WavePhotoUnavailable();
    }

    QPointer<SecureSession> m_peer;
    std::shared_ptr<const MeshDirectIngress> m_peerIngress;
};

// What one user sees: the band they may see now, their photo link, and the
// wave photos their session accepted.
struct WaveSide {
    // What the user may see now, as opposed to the band they wave with, which options() takes as
    // its argument. The two may differ, and tests change this one while the session runs.
    std::optional<WaveAgeBand> visibleBand = WaveAgeBand::adults;
    // Makes the band source throw, to show that a failing source counts as no band at all.
    bool bandFails = false;
    int finishCalls = 0;
    FakeWavePhotoLink photoLink;
    std::vector<ReceivedWavePhoto> photos;

    // A wave must come from a request by the user, so requestedByUser follows from whether there
    // is a band. The callbacks read this object's fields at each call, which is how later changes
    // reach a running session.
    SecureSessionOptions options(std::optional<WaveAgeBand> localBand) {
        SecureSessionOptions o;
        o.supportsSociable = true;
        o.requestedByUser = localBand.has_value();
        o.localWaveBand = localBand;
        o.currentWaveBand = [this]() -> std::optional<WaveAgeBand> {
            if (bandFails) throw StateError("Band unknown");
            return visibleBand;
        };
        o.finishWavePhotos = [this]() -> QCoro::Task<void> {
            ++finishCalls;
            co_return;
        };
        photoLink.install(o);
        return o;
    }
};

// Records written by one side on its session link (type 3), to prove what a
// side sends and what it keeps to itself.
struct Traffic {
    // Handshake frames are not included, so the counter begins with the first encrypted record.
    int records = 0;
};

using OptionsChange = std::function<void(SecureSessionOptions&)>;

class SecureSessionWaveTest : public test::SessionPairTest {
protected:
    // Alice waves with her band (or none); Bob is waved at and may wave back.
    void buildWave(std::optional<WaveAgeBand> aliceBand = WaveAgeBand::adults,
                   std::optional<WaveAgeBand> bobBand = std::nullopt, const OptionsChange& bobChange = {},
                   const OptionsChange& aliceChange = {}) {
        // Each side's defaults are made first and the change functions run on the result, so a
        // test can override any single option, including one set by WaveSide.
        auto aliceOptions = aliceSide.options(aliceBand);
        auto bobOptions = bobSide.options(bobBand);
        if (bobChange) bobChange(bobOptions);
        if (aliceChange) aliceChange(aliceOptions);
        build(std::move(aliceOptions), std::move(bobOptions));
        // Done after build(), because the links need the finished sessions to deliver to. Each
        // link gets the other side's session together with the other side's ingress.
        aliceSide.photoLink.connectTo(*b, bobSide.photoLink);
        bobSide.photoLink.connectTo(*a, aliceSide.photoLink);
        QObject::connect(a.get(), &SecureSession::wavePhotoReceived,
                         [this](const ReceivedWavePhoto& photo) { aliceSide.photos.push_back(photo); });
        QObject::connect(b.get(), &SecureSession::wavePhotoReceived,
                         [this](const ReceivedWavePhoto& photo) { bobSide.photos.push_back(photo); });
        // Counting occupies the link's outgoing hook. A test that installs a hook of its own on
        // the same end replaces this one, and the count stops.
        countRecords(*links.first, aliceTraffic);
        countRecords(*links.second, bobTraffic);
    }

    // Looks at the type before the item is moved on, and passes the item through unchanged, so
    // counting does not influence the traffic.
    static void countRecords(InMemoryFrameLink& link, Traffic& traffic) {
        link.setOutgoingHook([&traffic](FrameLinkItem item) {
            if (test::frameType(item) == static_cast<int>(BinaryFrameType::sessionRecord)) ++traffic.records;
            return std::vector<FrameLinkItem>{std::move(item)};
        });
    }

    // Both sides have to be ready before a photo test begins; with only one of them checked, a
    // later refusal could be blamed on the wrong side.
    void readyBoth() {
        startBoth();
        ASSERT_TRUE(a->waveReady());
        ASSERT_TRUE(b->waveReady());
    }

    // Alice shows her photo; Bob reads it with a query, then asks for its
    // one block, which Alice sends. Returns Bob's permit.
    std::shared_ptr<WavePhotoReadPermit> exchangePhoto() {
        // Small enough to travel as one block. The descriptor made from it supplies the digest
        // that ties offer, request and block to the same photo.
        const Bytes photo(3000, 0x42);
        const auto descriptor = ProfilePhotoDescriptor::fromBytes(photo);
        run(a->sendWavePhotoPresence(true, [] { return true; }).wait({}));
        settle();
        EXPECT_TRUE(b->peerWavePhotoAvailable());
        // One permit covers the whole read. Bob hands it to his query and to his request, while
        // Alice, who serves the photo, sends without one.
        auto permit = b->beginWavePhotoRead([] { return true; });
        run(b->sendWavePhoto(
                 ProfilePhotoControl::query(kPhotoId), [] { return true; }, permit)
                .wait({}));
        settle();
        run(a->sendWavePhoto(ProfilePhotoControl::offer(kPhotoId, descriptor), [] { return true; }).wait({}));
        settle();
        // Names the single offset 0 in a photo of 3000 bytes, so the one block Alice sends
        // afterwards, with offset 0 and all 3000 bytes, answers the request completely.
        const auto wanted =
            FileChunkInventory::fromOffsets(descriptor.digest(), std::vector<std::int64_t>{0}, 3000, {});
        run(b->sendWavePhoto(
                 ProfilePhotoControl::request(kPhotoId, wanted), [] { return true; }, permit)
                .wait({}));
        settle();
        run(a->sendWavePhoto(ProfilePhotoControl::block(kPhotoId, descriptor.digest(), 0, photo), [] {
                 return true;
             }).wait({}));
        settle();
        return permit;
    }

    // The error is raised when the result is awaited and not by the send call itself, so a refused
    // send can be kept and checked later.
    void expectUnavailable(const SharedResult<void>& result) {
        test::expectTaskError<WavePhotoUnavailable>(result.wait({}), WavePhotoUnavailable::kMessage);
    }

    WaveSide aliceSide;
    WaveSide bobSide;
    Traffic aliceTraffic;
    Traffic bobTraffic;
};

// ---- the wave exchange --------------------------------------------------------

TEST_F(SecureSessionWaveTest, WaveMakesBothSidesReadyForConsentWithTheirCode) {
    // Bob gets no band here, so the wave goes one way. He learns Alice's band and sees an incoming
    // wave, while she learns that he has none and sees nothing, although both are ready and share
    // a code.
    buildWave(WaveAgeBand::adults);
    readyBoth();
    EXPECT_EQ(b->peerWaveBand(), WaveAgeBand::adults);
    EXPECT_EQ(a->peerWaveBand(), std::nullopt);
    EXPECT_EQ(a->readyCode(), b->readyCode());
    EXPECT_TRUE(a->wavePending());
    EXPECT_TRUE(b->incomingWaveVisible());
    EXPECT_FALSE(a->incomingWaveVisible());
    // The policies wait for the consents.
    EXPECT_FALSE(a->consentState().localPolicySent());
    EXPECT_FALSE(b->consentState().remotePolicyReceived());
    EXPECT_EQ(aLog->states, std::vector<SessionState>{SessionState::pairing});
}

TEST_F(SecureSessionWaveTest, WaveSessionExchangesPhotosWhileCurrentAndThenConnects) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    // Baseline for the session link. Both sides' waves are already in it, so any later rise would
    // mean that photo messages had taken the wrong way.
    const int recordsBeforePhotos = aliceTraffic.records + bobTraffic.records;
    exchangePhoto();

    // Presence, offer and block, in that order, are all that Alice sent. Alice in turn gets Bob's
    // query and request, which gives the 3 and 2 frames counted on the photo links below.
    ASSERT_EQ(bobSide.photos.size(), 3u);
    EXPECT_EQ(bobSide.photos[0].method, WavePhotoMethod::presence);
    EXPECT_TRUE(bobSide.photos[0].presence);
    EXPECT_EQ(bobSide.photos[1].control->method, ProfilePhotoMethod::offer);
    EXPECT_EQ(bobSide.photos[2].control->method, ProfilePhotoMethod::block);
    EXPECT_EQ(bobSide.photos[2].control->blockBytes, Bytes(3000, 0x42));
    ASSERT_EQ(aliceSide.photos.size(), 2u);
    EXPECT_EQ(aliceSide.photos[0].control->method, ProfilePhotoMethod::query);
    EXPECT_EQ(aliceSide.photos[1].control->method, ProfilePhotoMethod::request);
    // Photos travel over the photo link only.
    EXPECT_EQ(aliceTraffic.records + bobTraffic.records, recordsBeforePhotos);
    EXPECT_EQ(aliceSide.photoLink.framesWritten, 3);
    EXPECT_EQ(bobSide.photoLink.framesWritten, 2);

    // The side that was waved at consents first; the order of the two consents is free, as nothing
    // connects until both are there.
    run(b->consent());
    run(a->consent());
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_EQ(b->state(), SessionState::connected);
    // Connecting ends the photo exchange, and each session reports that to its owner once.
    EXPECT_EQ(aliceSide.finishCalls, 1);
    EXPECT_EQ(bobSide.finishCalls, 1);
    // A connection that began with a wave is marked differently from one agreed by hand. Two
    // sociable sessions without bands do report manual consent on both sides, as a later test
    // shows.
    EXPECT_FALSE(a->hasMutualManualConversationConsent());
    EXPECT_EQ(a->peerProfile(), bob.privateProfile);

    // Once connected the wave rules are over: no photo goes out.
    expectUnavailable(a->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), [] { return true; }));
    // Losing the right to send wave photos does not affect ordinary data, which starts to flow at
    // this point.
    run(a->send(toBytes("hello")));
    settle();
    EXPECT_EQ(bLog->packets, std::vector<Bytes>{toBytes("hello")});
}

TEST_F(SecureSessionWaveTest, BothSidesWavingSeeEachOthersPresence) {
    buildWave(WaveAgeBand::teenagers, WaveAgeBand::teenagers);
    // WaveSide begins with adults visible. Without these two lines neither side could see a wave
    // for teenagers, and the sessions would not become ready.
    aliceSide.visibleBand = WaveAgeBand::teenagers;
    bobSide.visibleBand = WaveAgeBand::teenagers;
    readyBoth();
    EXPECT_TRUE(a->incomingWaveVisible());
    // The two sides announce different values, so a mixed-up direction would show: Alice must
    // learn true and Bob false.
    run(a->sendWavePhotoPresence(false, {}).wait({}));
    run(b->sendWavePhotoPresence(true, {}).wait({}));
    settle();
    ASSERT_EQ(aliceSide.photos.size(), 1u);
    EXPECT_TRUE(aliceSide.photos[0].presence);
    ASSERT_EQ(bobSide.photos.size(), 1u);
    EXPECT_FALSE(bobSide.photos[0].presence);
    EXPECT_TRUE(a->peerWavePhotoAvailable());
    EXPECT_FALSE(b->peerWavePhotoAvailable());
    // Presence goes once.
    expectUnavailable(a->sendWavePhotoPresence(true, {}));
}

// A read is guarded by a permit, and a session hands out one at a time. The permit lasts as long
// as the caller's own condition holds, so a reader who has lost interest does not block the next
// one.
TEST_F(SecureSessionWaveTest, OnlyOneReaderAtATime) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    run(a->sendWavePhotoPresence(true, {}).wait({}));
    settle();
    bool wanted = true;
    // The permit calls this condition whenever it is asked, and the variable is captured by
    // reference, so changing wanted below is enough to end the read.
    auto first = b->beginWavePhotoRead([&wanted] { return wanted; });
    ASSERT_TRUE(first->current());
    test::expectError<WavePhotoUnavailable>([&] { (void)b->beginWavePhotoRead({}); }, WavePhotoUnavailable::kMessage);
    // A reader's send needs its own current permit, and a request the id of its query.
    expectUnavailable(b->sendWavePhoto(ProfilePhotoControl::query(kPhotoId), {}));
    // The permit is current, yet no query has been sent under it, since the one above was refused.
    // A request with no matching query is turned down.
    expectUnavailable(b->sendWavePhoto(
        ProfilePhotoControl::request(
            kPhotoId, FileChunkInventory::fromOffsets(std::string(64, 'a'), std::vector<std::int64_t>{0}, 10, {})),
        {}, first));
    // Waving back is the server's part, which Bob may not play.
    expectUnavailable(b->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), {}));

    wanted = false;
    // Asking is what closes the permit: current() sees that the condition no longer holds and
    // gives up its place, which lets the second read begin.
    EXPECT_FALSE(first->current());
    EXPECT_TRUE(first->isClosed());
    auto second = b->beginWavePhotoRead({});
    EXPECT_TRUE(second->current());
    wanted = true;
    // The condition holds again, but a closed permit does not reopen. Otherwise two readers would
    // be current at the same time.
    EXPECT_FALSE(first->current());
}

TEST_F(SecureSessionWaveTest, PhotosThatDidNotComeThroughThePhotoLinkAreDropped) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    // A new object, so it is not the ingress Bob's side knows. The frame reaches his session and
    // is dropped there without closing it, because a photo is an extra and the session can go on
    // without it.
    aliceSide.photoLink.spoofedIngress = std::make_shared<TestIngress>();
    run(a->sendWavePhotoPresence(true, {}).wait({}));
    settle();
    EXPECT_TRUE(bobSide.photos.empty());
    EXPECT_FALSE(b->peerWavePhotoAvailable());
    EXPECT_EQ(b->state(), SessionState::pairing);
}

// Being sociable does not by itself make a session a wave. With no band on either side the
// ordinary consent applies, and no photo exchange has to be ended.
TEST_F(SecureSessionWaveTest, TwoSociableSessionsWithoutBandsConnectAsUsual) {
    buildWave(std::nullopt, std::nullopt);
    connectBoth();
    EXPECT_FALSE(a->wavePending());
    EXPECT_EQ(a->peerWaveBand(), std::nullopt);
    EXPECT_TRUE(a->hasMutualManualConversationConsent());
    EXPECT_EQ(aliceSide.finishCalls, 0);
}

TEST_F(SecureSessionWaveTest, LocalWaveToAPeerThatIsNotSociableRetiresAtOnce) {
    // Only Bob's support is taken away. Alice's session finds this out from his hello, and since
    // her wave cannot be delivered it is retired without closing the session.
    buildWave(WaveAgeBand::adults, std::nullopt, [](SecureSessionOptions& o) { o.supportsSociable = false; });
    startBoth();
    EXPECT_TRUE(a->waveRetired());
    EXPECT_FALSE(a->readyCode());
    EXPECT_EQ(a->state(), SessionState::pairing);
    // Nothing sociable to wait for: the handshake deadline ends it.
    advance(8s);
    EXPECT_EQ(a->closeReason(), "Handshake timed out");
}

// ---- retirement ------------------------------------------------------------------

TEST_F(SecureSessionWaveTest, BandChangeRetiresTheWaveWithoutTellingThePeer) {
    // Alice gets a longer pairing deadline, so that at 120 s it is Bob's own deadline that closes
    // his session and not hers closing the link beneath him.
    buildWave(WaveAgeBand::adults, std::nullopt, {}, [](SecureSessionOptions& o) { o.pairingTimeout = 300s; });
    readyBoth();
    run(a->sendWavePhotoPresence(true, {}).wait({}));
    settle();
    auto permit = b->beginWavePhotoRead({});
    // Taken after the last thing Bob sends willingly. If the count stays the same to the end,
    // Alice has received no sign that he turned away.
    const int bobRecords = bobTraffic.records;

    bobSide.visibleBand = WaveAgeBand::teenagers;
    // The band is looked up when the question is asked, so the change takes effect at once, and
    // the permit for reading photos lapses with it.
    EXPECT_FALSE(b->waveReady());
    EXPECT_FALSE(permit->current());
    test::expectTaskError<StateError>(b->consent(), "Unavailable conversation request");
    // The attempt to consent above has made the retirement final. That is why restoring the old
    // band on the next line cannot bring the wave back.
    EXPECT_TRUE(b->waveRetired());
    // Back to the old band: a retired wave stays retired.
    bobSide.visibleBand = WaveAgeBand::adults;
    EXPECT_FALSE(b->waveReady());
    expectUnavailable(b->sendWavePhoto(ProfilePhotoControl::query(kPhotoId), {}, permit));
    test::expectError<WavePhotoUnavailable>([&] { (void)b->beginWavePhotoRead({}); }, WavePhotoUnavailable::kMessage);

    // Alice's photo traffic and consent reach a side that no longer answers.
    run(a->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), {}).wait({}));
    run(a->consent());
    settle();
    EXPECT_EQ(bobTraffic.records, bobRecords);
    EXPECT_EQ(bobSide.photoLink.framesWritten, 0);
    EXPECT_EQ(b->state(), SessionState::pairing);
    EXPECT_EQ(a->state(), SessionState::pairing);
    // From Alice's side this looks like a peer who has not answered yet: still pairing and not
    // declined.
    EXPECT_FALSE(a->declined());

    // Bob stays until his sociable deadline, counted from the handshake.
    advance(119s);
    EXPECT_EQ(b->state(), SessionState::pairing);
    // 119 s + 1 s is the 120 s pairing time. No time had been advanced before, so the count from
    // the handshake begins at zero.
    advance(1s);
    EXPECT_EQ(b->closeReason(), "Pairing timed out");
}

// Being ready and being allowed to consent are separate: each side's own wave is in order, but
// consent also needs the peer's wave to be visible to the user.
TEST_F(SecureSessionWaveTest, ConsentNeedsTheUsersOwnCurrentGesture) {
    // Bob waves for adults and may see adults, but Alice waved for teenagers.
    buildWave(WaveAgeBand::teenagers, WaveAgeBand::adults);
    aliceSide.visibleBand = WaveAgeBand::teenagers;
    readyBoth();
    // Each one's own wave is current, but neither may see the other's.
    EXPECT_FALSE(a->incomingWaveVisible());
    EXPECT_FALSE(b->incomingWaveVisible());
    // The same refusal has two outcomes. With true the wave survives and the user may try again,
    // whereas the plain consent() that follows retires it. The session stays in pairing either
    // way.
    test::expectTaskError<StateError>(b->consent(true), "Wave consent requires a current local gesture");
    EXPECT_FALSE(b->waveRetired());
    test::expectTaskError<StateError>(b->consent(), "Wave consent requires a current local gesture");
    EXPECT_TRUE(b->waveRetired());
    EXPECT_EQ(b->state(), SessionState::pairing);
}

TEST_F(SecureSessionWaveTest, UserWhoStopsLookingStopsThePhotoTraffic) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    run(a->sendWavePhotoPresence(true, {}).wait({}));
    settle();
    auto permit = b->beginWavePhotoRead({});
    run(b->sendWavePhoto(ProfilePhotoControl::query(kPhotoId), {}, permit).wait({}));
    settle();
    ASSERT_EQ(aliceSide.photos.size(), 1u);

    // Alice leaves the screen: her band source answers nothing (then fails).
    aliceSide.visibleBand.reset();
    EXPECT_FALSE(a->waveReady());
    expectUnavailable(a->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), {}));
    // An exception from the band source must not escape into the send or count as permission; the
    // result is the same refusal as with no band.
    aliceSide.bandFails = true;
    expectUnavailable(a->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), {}));
    // Bob still sees the wave; his query reaches a side that no longer takes it.
    run(b->sendWavePhoto(ProfilePhotoControl::query(kPhotoId), {}, permit).wait({}));
    settle();
    // Still the one query from before Alice left. Bob's second query was sent without error, so he
    // is not told that nobody took it.
    EXPECT_EQ(aliceSide.photos.size(), 1u);
    EXPECT_EQ(aliceSide.photoLink.framesWritten, 1);
    EXPECT_EQ(a->state(), SessionState::pairing);
}

TEST_F(SecureSessionWaveTest, PhotoLinkThatIsNoLongerCurrentTakesNoPhoto) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    // The session asks the link before it sends, so the presence is refused early and no frame is
    // written. Nothing was lost from the stream, and the wave stays alive.
    aliceSide.photoLink.current = false;
    expectUnavailable(a->sendWavePhotoPresence(true, {}));
    // The presence counts as announced, though nothing left.
    aliceSide.photoLink.current = true;
    expectUnavailable(a->sendWavePhotoPresence(true, {}));
    EXPECT_EQ(aliceSide.photoLink.framesWritten, 0);
    EXPECT_FALSE(a->waveRetired());
}

TEST_F(SecureSessionWaveTest, StaleSendIsWithdrawnBeforeEncryptionAndTheStreamStaysInStep) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    // The link is given the same shared result, so completing gate here lets the held write
    // continue.
    SharedResult<void> gate;
    aliceSide.photoLink.hold = gate;
    const auto presence = a->sendWavePhotoPresence(true, {});
    bool wanted = true;
    // Waits behind the held presence, as writes leave in order. Its condition is asked again when
    // its turn comes, and only then would it be encrypted.
    const auto absent = a->sendWavePhoto(ProfilePhotoControl::absent(kPhotoId), [&wanted] { return wanted; });
    settle();
    // Changed while the control is still waiting and before the gate opens, which is the moment
    // that this test is about.
    wanted = false;
    gate.complete();
    settle();
    run(presence.wait({}));
    expectUnavailable(absent);
    EXPECT_EQ(bobSide.photos.size(), 1u);
    // No nonce was spent on the withdrawn control: the wave still connects.
    run(b->consent());
    run(a->consent());
    settle();
    EXPECT_EQ(a->state(), SessionState::connected);
    EXPECT_EQ(b->state(), SessionState::connected);
}

// The counterpart of the previous test. There the send became stale before encryption and could be
// dropped without harm; here the record is already encrypted and waiting in the link when the link
// fails.
TEST_F(SecureSessionWaveTest, PhotoLinkFailingUnderAnEncryptedRecordClosesTheSession) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    SharedResult<void> gate;
    aliceSide.photoLink.hold = gate;
    const auto presence = a->sendWavePhotoPresence(true, {});
    settle();
    // Cleared while the write is held, so the first check in write() has passed and the second one
    // throws.
    aliceSide.photoLink.current = false;
    gate.complete();
    settle();
    expectUnavailable(presence);
    // The record spent its nonce and may be lost: the stream cannot go on.
    EXPECT_EQ(a->closeReason(), "Ordered write failed");
}

TEST_F(SecureSessionWaveTest, RequiredCodeApprovalRetiresTheWave) {
    // Only Bob asks for codes, and a wave cannot be combined with that. His side retires and shows
    // no code, while Alice still counts as ready because nothing tells her.
    buildWave(WaveAgeBand::adults, std::nullopt,
              [](SecureSessionOptions& o) { o.requireCodeApprovalFor = [](const PeerProfile&) { return true; }; });
    startBoth();
    EXPECT_TRUE(b->waveRetired());
    EXPECT_FALSE(b->readyCode());
    EXPECT_TRUE(a->waveReady());
    test::expectTaskError<StateError>(b->approve(), "Session is not ready for verification");
    EXPECT_EQ(b->state(), SessionState::pairing);
    EXPECT_EQ(bobTraffic.records, 1);  // its wave, nothing after
}

TEST_F(SecureSessionWaveTest, DeclineOnAPendingWaveSendsNothing) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    const int bobRecords = bobTraffic.records;
    // For a pending wave a decline turns into a retirement. declined() stays false and no record
    // leaves, so turning a wave down looks to the peer the same as not having answered.
    run(b->decline());
    settle();
    EXPECT_TRUE(b->waveRetired());
    EXPECT_FALSE(b->declined());
    EXPECT_EQ(b->state(), SessionState::pairing);
    EXPECT_EQ(bobTraffic.records, bobRecords);
    EXPECT_EQ(a->state(), SessionState::pairing);
    EXPECT_TRUE(a->waveReady());
}

// In an ordinary session the same refusal closes with "Pairing capacity reached". During a wave it
// only retires, because closing would tell the person who waved that they were refused.
TEST_F(SecureSessionWaveTest, RefusedAdmissionRetiresInsteadOfClosing) {
    buildWave(WaveAgeBand::adults, std::nullopt,
              [](SecureSessionOptions& o) { o.admitPeer = [](PeerProfile) -> QCoro::Task<bool> { co_return false; }; });
    startBoth();
    EXPECT_TRUE(b->waveRetired());
    EXPECT_FALSE(b->readyCode());
    EXPECT_EQ(b->state(), SessionState::pairing);
}

TEST_F(SecureSessionWaveTest, ClosingAndRetiringWaitForAPendingWaveOperation) {
    // Left unanswered at first, so Bob's session stays in the middle of its admission check and
    // has no code yet.
    SharedResult<bool> admission;
    buildWave(WaveAgeBand::adults, std::nullopt, [admission](SecureSessionOptions& o) {
        o.admitPeer = [admission](PeerProfile) -> QCoro::Task<bool> { co_return co_await admission; };
    });
    startBoth();
    ASSERT_FALSE(b->readyCode());
    // Both are asked for while the admission is pending. Neither may finish before it, since the
    // check still runs inside the session and would return to one that had already ended.
    const auto retired = b->retireWave();
    const auto closed = b->close();
    settle();
    EXPECT_FALSE(retired.isFinished());
    EXPECT_EQ(bLog->finished, 0);
    admission.complete(true);
    settle();
    EXPECT_TRUE(retired.isFinished());
    EXPECT_TRUE(closed.isFinished());
    EXPECT_EQ(bLog->finished, 1);
    // The admission was granted in the end, but too late: a yes that arrives after retirement must
    // not produce a code.
    EXPECT_FALSE(b->readyCode());
}

TEST_F(SecureSessionWaveTest, RetiringWaitsForPhotoSendsInFlight) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    SharedResult<void> gate;
    aliceSide.photoLink.hold = gate;
    const auto sent = a->sendWavePhotoPresence(true, {});
    settle();
    // The presence is held inside the link at this point, so retiring has to wait for it. A second
    // call returns the same shared result and does not begin a new retirement.
    const auto retired = a->retireWave();
    settle();
    EXPECT_FALSE(retired.isFinished());
    EXPECT_TRUE(retired.sameAs(a->retireWave()));
    gate.complete();
    settle();
    EXPECT_TRUE(retired.isFinished());
    // The link saw the send go stale under it.
    expectUnavailable(sent);
}

// Closing does two things at different times: the link ends at once, while the finished signal
// waits for the photo send still held. An owner may take finished to mean that no send is left
// running.
TEST_F(SecureSessionWaveTest, ClosingAPendingWaveWaitsForItsPhotoSends) {
    buildWave(WaveAgeBand::adults);
    readyBoth();
    SharedResult<void> gate;
    aliceSide.photoLink.hold = gate;
    const auto sent = a->sendWavePhotoPresence(true, {});
    settle();
    const auto closed = a->close();
    settle();
    EXPECT_EQ(aLog->finished, 0);
    EXPECT_TRUE(links.first->hasEnded());  // the link was closed at once
    gate.complete();
    settle();
    EXPECT_TRUE(closed.isFinished());
    EXPECT_EQ(aLog->finished, 1);
    expectUnavailable(sent);
}

// ---- options and refusals -----------------------------------------------------

TEST_F(SecureSessionWaveTest, WaveOptionsAreChecked) {
    struct Case {
        const char* name;
        std::function<void(SecureSessionOptions&)> change;
    };
    // All five give the same error. Each starts from options that are valid for a wave and changes
    // one thing, so the changed option is what start() refuses.
    const Case cases[] = {
        {"not requested", [](SecureSessionOptions& o) { o.requestedByUser = false; }},
        {"not sociable", [](SecureSessionOptions& o) { o.supportsSociable = false; }},
        {"no band source", [](SecureSessionOptions& o) { o.currentWaveBand = {}; }},
        {"verification only", [](SecureSessionOptions& o) { o.verificationOnly = true; }},
        {"code approval", [](SecureSessionOptions& o) { o.requireCodeApproval = true; }},
    };
    for (const auto& c : cases) {
        auto options = aliceSide.options(WaveAgeBand::adults);
        c.change(options);
        // All cases use the same end of the link, one after another; each session is refused in
        // start() and gone before the next one is made.
        auto session = makeSession(alice, *links.first, true, std::move(options));
        SCOPED_TRACE(c.name);
        test::expectTaskError<ArgumentError>(session->start(), "Unavailable conversation request");
    }
}

// A real sociable Alice against a scripted sociable Bob.
class SecureSessionWaveScriptTest : public test::ScriptedSessionTest {
protected:
    // Makes a new link at every call, because one test opens several sessions in a row. With
    // sociable false only Alice's side drops the feature; the scripted Bob still claims it in his
    // hello.
    void openSociable(std::optional<WaveAgeBand> band = std::nullopt, bool sociable = true) {
        links = InMemoryFrameLink::createPair();
        SecureSessionOptions options;
        options.supportsSociable = sociable;
        options.requestedByUser = band.has_value();
        options.localWaveBand = band;
        options.currentWaveBand = [] { return std::optional<WaveAgeBand>(WaveAgeBand::adults); };
        // Accepts any ingress, so a photo that is refused in these tests is not refused by this
        // check.
        options.wavePhotoIngressCurrent = [](const std::shared_ptr<const MeshDirectIngress>&) { return true; };
        build(std::move(options));
        peer->helloOverrides.set("supportsSociable", true);
        open();
    }

    // Takes the raw policy value and not a band, so that a test can also send policies which no
    // real session would write.
    void sendWave(Value policy) { peer->sendContent(ValueMap{{"kind", "wave"}, {"wave", std::move(policy)}}); }

    static Value list(std::initializer_list<Value> items) { return Value(Value::List(items)); }
};

TEST_F(SecureSessionWaveScriptTest, NoBandWavesLeadToTheSessionPolicy) {
    // Without a band the session still sends a wave, the list 1, 0, to say that it has none. Its
    // session policy must wait until the peer's wave has come, hence one message before and two
    // after.
    openSociable();
    ASSERT_EQ(peer->contents.size(), 1u);
    EXPECT_EQ(peer->contents[0].get("kind"), Value("wave"));
    EXPECT_EQ(peer->contents[0].get("wave"), list({1, 0}));
    sendWave(list({1, 0}));
    settle();
    ASSERT_EQ(peer->contents.size(), 2u);
    EXPECT_TRUE(peer->receivedKind("sessionPolicy"));
    peer->sendPolicy();
    settle();
    EXPECT_EQ(session->readyCode(), peer->code);
}

// Until the local user consents, a pending wave holds what the peer sends
// ahead: its consent waits, and an identity before mutual consent is ignored
// rather than refused.
TEST_F(SecureSessionWaveScriptTest, PeerRunningAheadOfALocalWaveIsHeldNotRefused) {
    openSociable(WaveAgeBand::adults);
    // The second entry stands for the band: 0 above for none, 2 here for adults.
    EXPECT_EQ(peer->contents[0].get("wave"), list({1, 2}));
    sendWave(list({1, 0}));
    // Policy, approval and identity are sent in one go, as by a peer who does not wait for the
    // local user. The approval is remembered, while the identity is dropped because the local
    // consent is missing.
    peer->sendPolicy();
    peer->sendApproved();
    peer->sendIdentity();
    settle();
    ASSERT_EQ(session->state(), SessionState::pairing);
    EXPECT_TRUE(session->waveReady());
    EXPECT_TRUE(session->consentState().remoteConsent());
    EXPECT_FALSE(session->consentState().identityReceived());

    run(session->consent());
    settle();
    EXPECT_TRUE(peer->receivedKind("identity"));
    // Bob's consent was kept, so Alice's consent completes the pair and her identity goes out at
    // once. Still pairing proves that his early identity was not kept; he has to send it again.
    EXPECT_EQ(session->state(), SessionState::pairing);
    peer->sendIdentity();
    settle();
    EXPECT_EQ(session->state(), SessionState::connected);
}

TEST_F(SecureSessionWaveScriptTest, PeerAskingForCodeApprovalRetiresTheWave) {
    openSociable(WaveAgeBand::adults);
    sendWave(list({1, 0}));
    // The argument makes the peer's policy ask for code approval, which a wave does not allow.
    peer->sendPolicy(true);
    settle();
    EXPECT_FALSE(session->waveReady());
    const auto sent = peer->contents.size();
    // Both ways forward are closed: consent because codes are now required, and approval because
    // this is a wave. The count taken before shows that neither attempt sent anything.
    test::expectTaskError<StateError>(session->consent(), "This session requires verification");
    test::expectTaskError<StateError>(session->approve(), "Unavailable conversation request");
    settle();
    EXPECT_TRUE(session->waveRetired());
    EXPECT_EQ(peer->contents.size(), sent);
    EXPECT_EQ(session->state(), SessionState::pairing);
}

// Two texts are checked for each case. The refusal names the broken rule and goes to the log; the
// close reason is the general one, except for newer versions, where both say that an update is
// required.
TEST_F(SecureSessionWaveScriptTest, MalformedWaveMessagesCloseTheSession) {
    const Value presence = list({1, 0, true});
    struct Case {
        const char* name;
        // False in one case only, where a well-formed wave is sent to a session that does not take
        // part in waves.
        bool sociable;
        std::vector<ValueMap> messages;
        std::string refusal;
        std::string closeReason;
    };
    const std::string invalid = "Invalid or unavailable connection";
    const Case cases[] = {
        {"newer wave policy",
         true,
         {{{"kind", "wave"}, {"wave", list({2, 1})}}},
         "Update required: unsupported wave policy",
         "Update required: unsupported wave policy"},
        {"unknown band", true, {{{"kind", "wave"}, {"wave", list({1, 3})}}}, "Invalid wave policy", invalid},
        {"fractional band", true, {{{"kind", "wave"}, {"wave", list({1, 1.5})}}}, "Invalid wave policy", invalid},
        {"second wave",
         true,
         {{{"kind", "wave"}, {"wave", list({1, 0})}}, {{"kind", "wave"}, {"wave", list({1, 0})}}},
         "Invalid conversation request policy",
         invalid},
        {"wave to a session that is not sociable",
         false,
         {{{"kind", "wave"}, {"wave", list({1, 0})}}},
         "Invalid conversation request policy",
         invalid},
        {"policy before the wave",
         true,
         {{{"kind", "sessionPolicy"}, {"requireCodeApproval", false}}},
         "Invalid session policy",
         invalid},
        {"photo before the wave",
         true,
         {{{"kind", "wavePhoto"}, {"payload", presence}}},
         "Photo before conversation request",
         invalid},
        {"photo without bands",
         true,
         {{{"kind", "wave"}, {"wave", list({1, 0})}}, {{"kind", "wavePhoto"}, {"payload", presence}}},
         "Photo before conversation request",
         invalid},
        {"newer photo control",
         true,
         {{{"kind", "wavePhoto"}, {"payload", list({1, 2, true})}}},
         "Update required: unsupported wave photo control",
         "Update required: unsupported wave photo control"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew in each round, so a refusal from an earlier case cannot satisfy the check of a
        // later one.
        test::RefusalLog refusals;
        openSociable(std::nullopt, c.sociable);
        for (const auto& message : c.messages) peer->sendContent(message);
        settle();
        EXPECT_TRUE(refusals.contains(c.refusal)) << (refusals.refusals.empty() ? "" : refusals.refusals.back());
        EXPECT_EQ(session->closeReason(), c.closeReason);
        // Taken apart before the next round, whose openSociable() builds a new link, session and
        // peer.
        session.reset();
        links = {};
        peer.reset();
        settle();
    }
}

// ---- the sociable session setup -----------------------------------------------

class SociableSessionSetupTest : public test::SessionPairTest {
protected:
    // Every callback writes to the fixture, so two setups made in one test share boundTo,
    // bandAskedFor and releases. The numbers checked in the tests are totals over all setups.
    std::unique_ptr<SociableSessionSetup> makeSetup(std::optional<WaveAgeBand> band = WaveAgeBand::adults,
                                                    bool admitted = true) {
        return std::make_unique<SociableSessionSetup>(
            [this, band](const PeerProfile& peer) {
                bandAskedFor.push_back(peer.id);
                return band;
            },
            [admitted](const PeerProfile&) { return admitted; }, timers,
            [this](SecureSession& session) {
                // Thrown before boundTo is set, so a failed bind leaves no trace of a session
                // here.
                if (bindFails) throw StateError("Request gone");
                boundTo = &session;
            },
            [this] { ++releases; });
    }

    // The band given here is the one the user waves with; the setup supplies the rest through
    // applyTo(). The options alone do not tie the setup to a session: that needs bind() once the
    // session exists.
    SecureSessionOptions sociableOptions(const SociableSessionSetup& setup, std::optional<WaveAgeBand> band = {}) {
        SecureSessionOptions options;
        options.supportsSociable = true;
        options.requestedByUser = band.has_value();
        options.localWaveBand = band;
        setup.applyTo(options);
        return options;
    }

    std::vector<std::string> bandAskedFor;
    SecureSession* boundTo = nullptr;
    bool bindFails = false;
    int releases = 0;
};

TEST_F(SociableSessionSetupTest, BindsOneSessionAndReleasesWhenItConnects) {
    auto aliceSetup = makeSetup();
    auto bobSetup = makeSetup();
    build(sociableOptions(*aliceSetup, WaveAgeBand::adults), sociableOptions(*bobSetup));
    aliceSetup->bind(*a);
    bobSetup->bind(*b);
    // Both setups report to the same variable, so it holds the session bound last, which is Bob's.
    EXPECT_EQ(boundTo, b.get());
    EXPECT_EQ(bobSetup->boundSession(), b.get());
    // A setup serves one session for its whole life. Binding it to another is refused even though
    // the first session is still open.
    test::expectError<StateError>([&] { aliceSetup->bind(*b); }, "Sociable session setup already used");

    startBoth();
    // The band source speaks for the peer of the bound session.
    EXPECT_NE(std::find(bandAskedFor.begin(), bandAskedFor.end(), alice.publicProfile.id), bandAskedFor.end());
    EXPECT_NE(std::find(bandAskedFor.begin(), bandAskedFor.end(), bob.publicProfile.id), bandAskedFor.end());
    EXPECT_TRUE(b->incomingWaveVisible());
    EXPECT_EQ(releases, 0);
    run(a->consent());
    run(b->consent());
    settle();
    ASSERT_EQ(a->state(), SessionState::connected);
    // One release for each setup, caused by connecting. The explicit release() below leaves the
    // total at 2, so what belongs to a request is given back once.
    EXPECT_EQ(releases, 2);
    EXPECT_TRUE(aliceSetup->released());
    aliceSetup->release();
    EXPECT_EQ(releases, 2);
}

TEST_F(SociableSessionSetupTest, ReleasesWhenTheSessionCloses) {
    auto setup = makeSetup();
    build(sociableOptions(*setup), {});
    setup->bind(*a);
    (void)a->close();
    // Checked without letting events run: the release happens within the call to close() and does
    // not wait for the session to finish.
    EXPECT_EQ(releases, 1);
    // A session that is closed already releases at once.
    auto second = makeSetup();
    second->bind(*a);
    // No state change will come from a closed session, so bind() has to release by itself. The
    // setup counts as used even so, and the next bind is refused.
    EXPECT_EQ(releases, 2);
    test::expectError<StateError>([&] { second->bind(*b); }, "Sociable session setup already used");
}

TEST_F(SociableSessionSetupTest, FailedBindReleasesAndPassesTheErrorOn) {
    auto setup = makeSetup();
    build(sociableOptions(*setup), {});
    // Set after build(), so the failure comes from the bind callback. The error reaches the
    // caller, and the setup still releases what it held, since no session will do so later.
    bindFails = true;
    test::expectError<StateError>([&] { setup->bind(*a); }, "Request gone");
    EXPECT_TRUE(setup->released());
    EXPECT_EQ(releases, 1);
}

TEST_F(SociableSessionSetupTest, PublicAdmissionRefusesThePeer) {
    auto setup = makeSetup(WaveAgeBand::adults, false);
    // Only Bob's options come from the setup, so the refusal is due to its public admission
    // callback. It ends the session during the handshake, and that close brings the single
    // release.
    build({}, sociableOptions(*setup));
    setup->bind(*b);
    startBoth();
    EXPECT_EQ(b->closeReason(), "Pairing capacity reached");
    EXPECT_EQ(releases, 1);
}

}  // namespace
}  // namespace ulvox
