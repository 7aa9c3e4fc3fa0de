// Waves between two transport services joined over one direct Bluetooth
// link of their mesh routers, each with a sociable runtime: who may wave and
// when a wave is pending, a wave that shows its photo and ends in a
// contact, bands that never cross, a declined peer that cannot wave back,
// the photo link's checks, and contact restriction ending a pending wave.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "test_support/expect_error.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_policy_updates.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/contacts/wave_photo_mesh_link.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Both routers know the link by this same id. The writers deliver under it too, so it has to match
// the id given to addLink on either side.
constexpr const char* kLink = "ble:peer";

// The fixture's own service plays Alice and the second device plays Bob. Both are running and
// joined when a test body starts, but no sociable runtime is attached yet.
class SociableWavesTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        connections = std::make_shared<ConnectionService>(*services);
        build();
        initialize();
        login->username = QStringLiteral("Alice");
        other.start();
        other.login->username = QStringLiteral("Bob");
        // Joining comes last, because it reads the alias of each device and adds a link to each
        // router, so both services have to be running.
        join();
    }
    void TearDown() override {
        // The delivery tasks hold a plain pointer to the receiving service, so they are cancelled
        // before either service is stopped.
        links.cancel();
        other.stop();
        TransportServiceFixture::TearDown();
    }

    // One Bluetooth link with a guarded writer each way; both announce.
    void join() {
        // Each write starts its own delivery task and returns at once. The sender therefore never
        // waits for the receiver, and it does not learn whether the frame was accepted.
        const auto writer = [this](transport::TransportService* to) {
            return [this, to](Bytes bytes) -> QCoro::Task<void> {
                links.start([to, bytes]() -> QCoro::Task<void> {
                    // Yielding first moves the receive to a later turn of the event loop, so the
                    // receiver's handling, and an answer it may send, does not run inside the
                    // sender's write.
                    auto yielding = yieldToEventLoop();
                    co_await yielding;
                    // A receive that throws ends only that one delivery. Letting the exception out
                    // would turn a frame the receiver refuses into a failure of the link's task.
                    try {
                        auto receiving = to->mesh().receive(kLink, bytes);
                        co_await receiving;
                    } catch (const std::exception&) {
                    }
                });
                co_return;
            };
        };
        // The currency check is asked at the moment of writing, before a byte is handed on, and a
        // stale one fails with an error. An empty check lets the write pass, and the priority
        // plays no part here.
        const auto guarded = [writer](transport::TransportService* to) {
            return [plain = writer(to)](Bytes bytes, TransmissionPriority, MeshCurrency current) -> QCoro::Task<void> {
                if (current && !current()) throw StateError("Write retired");
                auto writing = plain(std::move(bytes));
                co_await writing;
            };
        };
        // Each link's own session is with the device at its other end.
        MeshLinkOptions toBob;
        toBob.medium = MeshLinkMedium::bluetooth;
        toBob.peer = bobAlias();
        // The copy keeps the Bluetooth medium, so the two sides differ only in the peer they name:
        // Alice's link names Bob and Bob's names Alice.
        MeshLinkOptions toAlice = toBob;
        toAlice.peer = aliceAlias();
        run(service->mesh().addLink(kLink, MeshLinkWriters{writer(other.service.get()), {}, guarded(other.service.get())},
                                    toBob));
        run(other.service->mesh().addLink(kLink, MeshLinkWriters{writer(service.get()), {}, guarded(service.get())},
                                          toAlice));
        // Announcing waits until both routers have the link, since each announcement is written
        // over it and received under its id at the other end. The settling afterwards runs the
        // deliveries, which were only started as tasks.
        runAdvancing(service->mesh().announce());
        runAdvancing(other.service->mesh().announce());
        settle();
    }

    // Both devices move by the same step, so timeouts on one side keep pace with those on the
    // other. Advancing only one would let its timers run ahead of its peer's.
    void turn() {
        advance(100ms);
        other.advance(100ms);
    }
    // The limit is scripted time: 200 rounds of 100 ms make 20 seconds, and 1500 rounds make 150
    // seconds. The condition is asked before each turn, so one that already holds costs no time.
    // It is asked again after settling, and that last answer is returned, so it has to be free of
    // side effects and still hold at the end.
    template <typename Done>
    bool turnUntil(Done done, int rounds = 200) {
        for (int i = 0; i < rounds && !done(); ++i) turn();
        settle();
        return done();
    }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(transport::TransportService& device) {
        return device.pairing().requests().connectionRequests.value();
    }
    std::string bobAlias() { return other.service->publicProfile().id; }
    std::string aliceAlias() { return service->publicProfile().id; }

    // Alice waves at Bob; answers whether the wave went.
    bool aliceWaves() {
        // This check only records a failure and the wave is tried all the same, so callers assert
        // on the returned value.
        EXPECT_TRUE(service->canRequestWave(bobAlias()));
        return runAdvancing(service->requestWave(bobAlias(), [] { return true; }));
    }

    SecondTransportDevice other;
    TaskOwner links;
    FakeSociableRuntime alice;
    FakeSociableRuntime bob;
};

TEST_F(SociableWavesTest, AWaveShowsThePhotoAndEndsInAContact) {
    alice.attach(*service);
    bob.attach(*other.service);
    ASSERT_TRUE(aliceWaves());
    EXPECT_TRUE(service->wavePending(bobAlias()));
    // The same call was true just before the wave, inside the helper. A running wave blocks a
    // second one to the same person.
    EXPECT_FALSE(service->canRequestWave(bobAlias()));

    ASSERT_TRUE(turnUntil([this] { return !shown(*other.service).empty(); }));
    const auto request = shown(*other.service).front();
    EXPECT_TRUE(request->fields().wave);
    EXPECT_FALSE(request->fields().outgoing);
    ASSERT_TRUE(request->fields().wavePhoto);
    // The request appears with a photo handle before the photo can be read, so availability is
    // waited for separately. By then the revision has left zero, which is how an observer can
    // notice the change.
    ASSERT_TRUE(turnUntil([&] { return request->wavePhotoAvailable(); }));
    EXPECT_GE(request->revision.value(), 1U);

    const auto consultation = request->fields().wavePhoto->open([] { return true; });
    // The read is held as a shared result so that the loop below can turn both devices while it is
    // open. Its value is itself optional, so finishing and having a thumbnail are asserted
    // separately.
    auto reading = SharedResult<std::optional<ProfileThumbnail>>::fromTask(consultation->request({}));
    ASSERT_TRUE(turnUntil([&] { return reading.isFinished(); }));
    ASSERT_TRUE(reading.value());
    EXPECT_EQ(*reading.value(), waveThumbnail());
    run(consultation->close().wait({}));

    // Accepting also needs traffic in both directions, so it is started here and driven by the
    // turns. It counts as done only when each contact book knows the other device's local profile
    // id, which is a different id from the public alias the wave was sent to.
    auto accepting = SharedResult<void>::fromTask(request->accept());
    ASSERT_TRUE(turnUntil([&] {
        return service->contactBook().hasKnownIdentity(other.service->localProfile().id) &&
               other.service->contactBook().hasKnownIdentity(service->localProfile().id);
    }));
    EXPECT_FALSE(service->wavePending(bobAlias()));
}

// Each row changes one precondition from a state in which Alice may wave at
// Bob, asks whether she may and waves; only a row that may wave starts a
// pairing.
TEST_F(SociableWavesTest, WhoMayWaveAndWhichGesturesCount) {
    // The field may is the expected answer before the wave. The field waves is the expected result
    // of the request, and also whether a wave is pending and a pairing exists afterwards.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
        // The value "bob" stands for Bob's alias, which is read from his service inside the loop.
        // Other values are used as they are.
        std::string device;
        std::function<bool()> gesture;
        bool may;
        bool waves;
    };
    const auto none = [] {};
    // The row that really waves has to stay last. It leaves a wave pending with Bob, and a row
    // after it would be refused for that reason instead of its own. The gesture rows expect true
    // and then false, because canRequestWave is not given the gesture and only requestWave judges
    // it.
    const std::vector<Case> cases{
        {"no endpoint attached", [this] { runAdvancing(alice.close()); }, [this] { alice.attach(*service); }, "bob",
         [] { return true; }, false, false},
        {"sociable mode off", [this] { alice.band.reset(); }, [this] { alice.band = WaveAgeBand::adults; }, "bob",
         [] { return true; }, false, false},
        {"peer blocked", [this] { runAdvancing(awaitResult(blacklist->add(bobAlias()))); },
         [this] { runAdvancing(awaitResult(blacklist->remove(bobAlias()))); }, "bob", [] { return true; }, false,
         false},
        {"nobody of that id nearby", none, none, "nobody", [] { return true; }, false, false},
        {"gesture no longer current", none, none, "bob", [] { return false; }, true, false},
        {"gesture check throwing", none, none, "bob", []() -> bool { throw StateError("Action retired"); }, true,
         false},
        {"no gesture check", none, none, "bob", {}, true, true},
    };
    alice.attach(*service);
    bob.attach(*other.service);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        const std::string device = c.device == "bob" ? bobAlias() : c.device;
        EXPECT_EQ(service->canRequestWave(device), c.may);
        EXPECT_EQ(runAdvancing(service->requestWave(device, c.gesture)), c.waves);
        EXPECT_EQ(service->wavePending(device), c.waves);
        // A wave that has started shows up as an outgoing scope or as a mesh pairing session,
        // depending on how far it has come. A refused row has to leave both empty.
        EXPECT_EQ(!service->pairing().requests().outgoingWaveScopes.empty() ||
                      !service->meshPairing().pairingSessions.empty(),
                  c.waves);
        // Undoing the change restores the state in which Alice may wave, so the next row tests its
        // own condition alone.
        c.undo();
    }
}

// Turning sociable mode off changes the band and the policy token: the
// refresh retires the waves of the sessions not yet past the wave. The
// shown request goes at once; the side that waved is not told and keeps
// its wave until its own mode changes.
TEST_F(SociableWavesTest, TurningSociableModeOffRetiresThePendingWavesOnEachSide) {
    alice.attach(*service);
    bob.attach(*other.service);
    ASSERT_TRUE(aliceWaves());
    ASSERT_TRUE(turnUntil([this] { return !shown(*other.service).empty(); }));
    // Bob's shown request says nothing about the map on Alice's side, so her session is waited for
    // before it is looked up. The at() calls would throw on a missing key.
    ASSERT_TRUE(turnUntil([this] { return !service->meshPairing().pairingSessions.empty(); }));
    // Each device files the session under the other's alias. The handles are kept so that the
    // state can still be read after a session has left its map.
    const auto atBob = other.service->meshPairing().pairingSessions.at(aliceAlias());
    const auto atAlice = service->meshPairing().pairingSessions.at(bobAlias());

    // Without a band sociable mode is off. The shown request is gone as soon as the call returns,
    // while retiring the session's wave takes further turns.
    bob.changePolicy(std::nullopt);
    EXPECT_TRUE(shown(*other.service).empty());
    ASSERT_TRUE(turnUntil([&] { return atBob->waveRetired(); }));
    // Retiring a wave is not closing: the session loses its wave but is still in some other state
    // than closed.
    EXPECT_NE(atBob->state(), SessionState::closed);
    EXPECT_FALSE(atAlice->waveRetired());
    EXPECT_TRUE(service->wavePending(bobAlias()));

    // A new token with the same band retires the scope all the same. The
    // neutral session left behind counts as pending until it times out.
    alice.changePolicy(WaveAgeBand::adults);
    ASSERT_TRUE(turnUntil([&] { return atAlice->waveRetired(); }));
    EXPECT_NE(atAlice->state(), SessionState::closed);
    // The long limit leaves up to 150 seconds of scripted time for the neutral session to time
    // out. Once the wave is no longer pending, that session is closed.
    ASSERT_TRUE(turnUntil([this] { return !service->wavePending(bobAlias()); }, 1500));
    EXPECT_EQ(atAlice->state(), SessionState::closed);
}

TEST_F(SociableWavesTest, AWaveIsPendingByAliasAndByContactIdUntilItEnds) {
    alice.attach(*service);
    bob.attach(*other.service);
    ASSERT_TRUE(aliceWaves());
    // Asked again for the same person while it runs, nothing goes.
    EXPECT_FALSE(runAdvancing(service->requestWave(bobAlias(), [] { return true; })));
    ASSERT_TRUE(turnUntil([this] { return !shown(*other.service).empty(); }));
    EXPECT_TRUE(service->wavePending(bobAlias()));
    // The last target is the one just waved at. Its person id is a second key for the same wave,
    // so pending answers true for either id and false for an unrelated one.
    const auto& targets = service->sociable().waveTargets;
    ASSERT_FALSE(targets.empty());
    EXPECT_TRUE(service->wavePending(targets.back().second.person));
    EXPECT_FALSE(service->wavePending("somebody else"));

    // Bob declines on his device, and Alice's pending state follows only after a while, hence the
    // long limit again.
    runAdvancing(shown(*other.service).front()->reject());
    ASSERT_TRUE(turnUntil([this] { return !service->wavePending(bobAlias()); }, 1500));
}

TEST_F(SociableWavesTest, WavesNeverCrossBands) {
    // Both directions are tried, so the rule is seen to depend on the bands being different and
    // not on which side is the older one.
    struct Case {
        const char* name;
        WaveAgeBand waver;
        WaveAgeBand receiver;
    };
    const std::vector<Case> cases{
        {"an adult at a teenager", WaveAgeBand::adults, WaveAgeBand::teenagers},
        {"a teenager at an adult", WaveAgeBand::teenagers, WaveAgeBand::adults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSociableRuntime waver(c.waver);
        FakeSociableRuntime receiver(c.receiver);
        waver.attach(*service);
        receiver.attach(*other.service);
        // Alice's side lets the wave go in both rows, since the helper expects that she may wave.
        // The difference in bands is found at the receiver.
        ASSERT_TRUE(aliceWaves());
        // The receiver's pairing reaches the pairing state and retires the wave.
        ASSERT_TRUE(turnUntil([this] {
            // A scope can be there without a session, so the session is tested before it is asked
            // about its wave.
            for (const auto& [key, entry] : other.service->sociable().sociableScopes) {
                if (entry.session && entry.session->waveRetired()) return true;
            }
            return false;
        }));
        EXPECT_TRUE(shown(*other.service).empty());
        // Both rows use the same two services, so everything is put back: the endpoints close,
        // each side drops its request for the other, and 400 turns, or 40 seconds, let the old
        // pairing run out. Without this the second row could find a wave still pending.
        runAdvancing(waver.close());
        runAdvancing(receiver.close());
        for (const auto& alias : std::vector<std::string>{bobAlias()}) service->pairing().requests().removeRequest(alias);
        other.service->pairing().requests().removeRequest(aliceAlias());
        for (int i = 0; i < 400; ++i) turn();
    }
}

TEST_F(SociableWavesTest, ADeclinedPeerCannotWaveButCanBeWavedAt) {
    alice.attach(*service);
    bob.attach(*other.service);
    ASSERT_TRUE(aliceWaves());
    ASSERT_TRUE(turnUntil([this] { return !shown(*other.service).empty(); }));
    runAdvancing(shown(*other.service).front()->reject());
    // This waits until Bob's session with Alice is gone, for at most 150 seconds. Reaching the
    // limit is not a failure here, and the checks below decide.
    for (int i = 0; i < 1500 && !other.service->meshPairing().pairingSessions.empty(); ++i) turn();
    // Declining is remembered under Alice's alias, and it outlasts the request that was declined.
    EXPECT_TRUE(other.service->contactState().suppressedPeers.contains(aliceAlias()));

    // Bob may still wave at Alice, whom he declined.
    EXPECT_TRUE(other.service->canRequestWave(aliceAlias()));
    // The second argument makes the difference: with true the declined peer is allowed, as for a
    // wave from Bob, and without it the same peer is refused.
    EXPECT_TRUE(other.service->sociable().wavePeerAllowed(aliceAlias(), true));
    // Alice's waves are refused on Bob's side.
    EXPECT_FALSE(other.service->sociable().wavePeerAllowed(aliceAlias()));
}

TEST_F(SociableWavesTest, ThePhotoLinkRetiresWhenTheKeyRotatesOrTheLinkGoes) {
    struct Case {
        const char* name;
        std::function<void(transport::TransportService&)> breakLink;
    };
    const std::vector<Case> cases{
        {"discovery key rotated",
         [](transport::TransportService& device) {
             device.mesh().setIdentity(std::make_shared<const MeshIdentity>(MeshIdentity::create()));
         }},
        {"direct link lost", [](transport::TransportService& device) { device.mesh().removeLink(kLink); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from the current discovery key and a link that is present, whatever the
        // row before did to them.
        const auto key = service->discoveryIdentity().keyring().current();
        service->mesh().setIdentity(key);
        if (!service->mesh().hasLink(kLink)) join();
        // The lookup answers null for an alias the routes do not know, so the assertion has to
        // come before the profile is used.
        const MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
        ASSERT_NE(peer, nullptr);
        const auto link =
            WavePhotoMeshLink::capture([] { return true; }, key, peer->profile, service->sendRoutes(), "s");
        ASSERT_TRUE(link);
        // A write that succeeds first shows that the link worked, so the failure below comes from
        // the row's change.
        runAdvancing(link->write(Bytes{1, 2, 3}, [] { return true; }));

        c.breakLink(*service);
        EXPECT_FALSE(link->current());
        // The write's own check still says true. The refusal comes from the link, which is no
        // longer current.
        test::expectTaskError<WavePhotoUnavailable>(link->write(Bytes{1}, [] { return true; }),
                                                    WavePhotoUnavailable::kMessage);
        // Retirement is final: with the old key back in place, the captured link stays unusable
        // and a new one has to be captured. In the second row the Bluetooth link is still missing
        // at this point.
        service->mesh().setIdentity(key);
        EXPECT_FALSE(link->current());
    }
}

TEST_F(SociableWavesTest, ThePhotoLinkTakesIngressOnlyOverItsOwnLinkAndMedium) {
    const auto key = service->discoveryIdentity().keyring().current();
    const MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
    ASSERT_NE(peer, nullptr);
    const auto link = WavePhotoMeshLink::capture([] { return true; }, key, peer->profile, service->sendRoutes(), "s");
    ASSERT_TRUE(link);
    struct Case {
        const char* name;
        std::function<void(MeshDirectIngress&)> change;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"its own link", [](MeshDirectIngress&) {}, true},
        {"another link of the peer", [](MeshDirectIngress& ingress) { ingress.linkId = "ble:other"; }, false},
        {"another medium", [](MeshDirectIngress& ingress) { ingress.medium = MeshLinkMedium::unspecified; }, false},
        {"another peer", [](MeshDirectIngress& ingress) { ingress.peer = "someone"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The starting point is a copy of the link's own egress, so the unchanged row matches in
        // every field. Each other row changes exactly one field, which shows that link id, medium
        // and peer are each compared.
        auto ingress = std::make_shared<MeshDirectIngress>(link->egress());
        c.change(*ingress);
        EXPECT_EQ(link->acceptsIngress(ingress), c.accepted);
    }
    EXPECT_FALSE(link->acceptsIngress(nullptr));
}

TEST_F(SociableWavesTest, RestrictingContactsEndsThePendingWave) {
    alice.attach(*service);
    bob.attach(*other.service);
    ASSERT_TRUE(aliceWaves());
    ASSERT_TRUE(turnUntil([this] { return !shown(*other.service).empty(); }));
    ASSERT_TRUE(turnUntil([this] { return !service->meshPairing().pairingSessions.empty(); }));
    // The session is held by its own handle, so it can be asked about its wave even if it leaves
    // the map.
    const auto session = service->meshPairing().pairingSessions.begin()->second;

    // The restriction is in place before the policy update is queued, so the update works from the
    // new setting. The update is only queued, which is why turns follow.
    runAdvancing(awaitResult(access->setRestricted(true)));
    service->policyUpdates().queueContactPolicyUpdate();
    ASSERT_TRUE(turnUntil([&] { return session->waveRetired(); }));
    // This looks at the list on Alice's device, where the restriction was set, and not at Bob's.
    EXPECT_TRUE(shown(*service).empty());
    // Only the wave ended: the session stays open as a neutral one.
    EXPECT_NE(session->state(), SessionState::closed);
}

}  // namespace
}  // namespace ulvox::test
