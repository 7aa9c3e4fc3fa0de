// FastLaneCoordinator: two devices negotiate over the in-memory transfer
// control, with scripted radios paired through an in-memory "air" (and, end
// to end, the loopback WebSocket radio).
#include "ulvox_transport/fast_lane/fast_lane_coordinator.h"

#include <gtest/gtest.h>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/fast_lane/authenticated_fast_lane.h"
#include "ulvox_transport/fast_lane/private_transfer_control.h"
#include "ulvox_transport/test_support/fast_lane_coordinator_pair.h"
#include "ulvox_transport/test_support/in_memory_private_transfer_control.h"
#include "ulvox_transport/test_support/loopback_fast_lane_backend.h"
#include "ulvox_transport/tests/fast_lane_test_support.h"
#include "ulvox_transport/test_support/secure_session_test_support.h"

namespace ulvox {
namespace {

using test::CoordinatorDevice;
using test::ScriptedAir;
using test::ScriptedFastLaneBackend;
using test::TestDevice;

// The id, the size 1000 and the hash are the same in aliceOpens and validOffer, so a hand-built
// offer describes the same file as one that Alice's coordinator sends.
const std::string kCoordinatorFileId = "file-1";
// 64 lowercase letters pass as a digest. The uppercase case further down keeps that length and
// changes just the last letter.
const std::string kCoordinatorFileHash(64, 'a');

// Lists lan beside nearby, so a pair built from it has two media in common, yet the tests expect
// nearby to be the one offered.
FastLaneCapabilities coordinatorNearbyRadio() {
    return FastLaneCapabilities(FastLanePlatform::android, {FastLaneMedium::nearby, FastLaneMedium::lan},
                                {.googlePlayServices = true});
}

// The lan entry stands between the two Apple radios on purpose of order: a fallback that walks the
// list has to step over it to reach wifiAware.
FastLaneCapabilities coordinatorAppleRadios() {
    return FastLaneCapabilities(FastLanePlatform::apple,
                                {FastLaneMedium::applePeerToPeer, FastLaneMedium::lan, FastLaneMedium::wifiAware},
                                {.awareModes = {FastLaneAwareMode::pairedR4}});
}

// Hosting and joining are separate abilities. A pair can use the hotspot when one side hosts and
// the other joins; two devices that can both only host have no usable roles.
FastLaneCapabilities coordinatorHotspotRadio(bool canHost, bool canJoin) {
    return FastLaneCapabilities(FastLanePlatform::windows, {FastLaneMedium::hotspot},
                                {.canHostHotspot = canHost, .canJoinHotspot = canJoin});
}

// Fixture with two devices whose coordinators talk through an in-memory control. Time moves when a
// test calls advance, and settle lets pending work run, so a check on the other device usually
// needs a settle first. Call build or buildScripted before touching a coordinator, and reach the
// scripted pointers only after buildScripted.
class FastLaneCoordinatorTest : public test::SessionTest {
public:
    using test::SessionTest::run;

protected:
    // Both coordinators get the same timers and clock, so one advance moves the time-outs of both
    // sides together.
    void build(std::shared_ptr<FastLaneBackend> aliceBackend, std::shared_ptr<FastLaneBackend> bobBackend) {
        test::pairCoordinators(alice, std::move(aliceBackend), bob, std::move(bobBackend), timers, clockFunction());
    }

    void buildScripted(FastLaneCapabilities aliceCaps, FastLaneCapabilities bobCaps) {
        // Both backends point at the fixture's air, which is how a lane prepared on one side finds
        // its partner on the other.
        auto a = std::make_shared<ScriptedFastLaneBackend>(std::move(aliceCaps), &air);
        auto b = std::make_shared<ScriptedFastLaneBackend>(std::move(bobCaps), &air);
        // The scripted pointers do not own the backends. They are for scripting and counting, and
        // follow the lifetime of the shared pointers handed to build.
        alice.scripted = a.get();
        bob.scripted = b.get();
        build(a, b);
    }

    void TearDown() override {
        // Whatever a test left waiting on a peer runs into its time-outs.
        settle();
        // Time has to pass before the close below, because close waits for runs that are still in
        // progress and a run may be waiting for a time-out.
        advance(kFastLaneAttemptTimeout);
        for (auto* device : {&alice, &bob}) {
            // The check is needed because a test may have destroyed a coordinator itself, as the
            // one that resets Bob's does.
            if (device->coordinator) run(device->coordinator->close());
        }
        test::SessionTest::TearDown();
    }

    // Yields a null lease when no lane comes about, while throttling and deferral arrive as
    // exceptions. Tests that must act during the opening wrap the task in a SharedResult instead
    // of running it to its end.
    QCoro::Task<std::shared_ptr<FastLaneLease>> aliceOpens(FastLaneOpenOptions options = {}) {
        return alice.coordinator->open(bob.id(), kCoordinatorFileId, 1000, kCoordinatorFileHash, std::move(options));
    }

    // Offers Alice sent, by medium name.
    std::vector<ValueMap> offersSent(const CoordinatorDevice& device) const {
        // Works for either device and returns the request bodies in sending order, so front is the
        // first offer and back the latest one.
        return test::coordinatorRequestsSent(device, "fastOffer");
    }

    // Builds an offer by hand, with a new token on each call so that one case is not refused for a
    // token cancelled in another. The capabilities stay those of the nearby radio whatever medium
    // is passed, so a hotspot caller has to replace them and set a role.
    ValueMap validOffer(FastLaneMedium medium = FastLaneMedium::nearby) {
        FastLaneOffer offer;
        offer.token = newToken();
        offer.medium = medium;
        offer.capabilities = coordinatorNearbyRadio().toPrivateMap();
        offer.discovery = alice.identity.publicProfile.toJson();
        offer.uniqueId = kCoordinatorFileId;
        offer.fileSize = 1000;
        offer.fileHash = kCoordinatorFileHash;
        return offer.write();
    }

    // Hands the offer straight to Bob's handler, so Alice's coordinator has no attempt of its own
    // and Bob's decision is tested alone. A missing reply counts as a refusal.
    bool bobAccepts(const ValueMap& body) {
        const auto reply = run(bob.coordinator->handle(alice.id(), "fastOffer", body));
        const bool accepted = reply && reply->get("accepted").isTrue();
        // An accepted offer leaves Bob with a current attempt, and he refuses further offers while
        // he has one. Revoking it keeps one case from deciding the next.
        if (accepted) run(bob.coordinator->revoke(alice.id()));
        settle();
        return accepted;
    }

public:
    // These members are public because the case tables call lambdas that reach them through a
    // fixture reference, which protected access would not allow. The air is declared before the
    // devices and so destroyed after them, since the scripted backends hold a plain pointer to it.
    ScriptedAir air;
    CoordinatorDevice alice{"Alice"};
    CoordinatorDevice bob{"Bob"};
};

TEST_F(FastLaneCoordinatorTest, EndToEndOverTheLoopbackRadio) {
    build(std::make_shared<LoopbackFastLaneBackend>(coordinatorNearbyRadio()),
          std::make_shared<LoopbackFastLaneBackend>(coordinatorNearbyRadio()));
    auto lease = run(aliceOpens());
    ASSERT_TRUE(lease);
    // The open finishes on Alice's side; settling gives Bob's side time to install its lane before
    // both are compared.
    settle();
    EXPECT_EQ(alice.installs, std::vector<std::string>{bob.id()});
    EXPECT_EQ(bob.installs, std::vector<std::string>{alice.id()});
    EXPECT_EQ(offersSent(alice).front().get("medium"), Value("nearby")) << "lan is never offered";

    run(lease->lane()->send(Bytes(16384, 7), true));
    settle();
    EXPECT_EQ(bob.delivered, std::vector<Bytes>{Bytes(16384, 7)});

    run(test::awaitResult(lease->close()));
    settle();
    EXPECT_EQ(alice.control->sentMethods().back(), "fastCancel");
    // An uninstall is recorded as the peer's id followed by ":lane", so this checks both whose
    // lane went and that it went once.
    EXPECT_EQ(alice.uninstalls, std::vector<std::string>{bob.id() + ":lane"});
    EXPECT_EQ(bob.uninstalls, std::vector<std::string>{alice.id() + ":lane"});
    EXPECT_FALSE(alice.coordinator->hasCurrentAttempt());
    EXPECT_FALSE(bob.coordinator->hasCurrentAttempt());
}

// Ends an installed lane in three ways and checks which of them sends "fastCancel". In all three
// both coordinators must end without an attempt, whether or not the peer was told.
TEST_F(FastLaneCoordinatorTest, OnlyTheLeaseTellsThePeer) {
    struct Case {
        const char* name;
        std::function<void(FastLaneCoordinatorTest&, FastLaneLease&)> end;
        bool tellsPeer;
    };
    const Case cases[] = {
        {"lease close", [](FastLaneCoordinatorTest& t, FastLaneLease& lease) { t.run(test::awaitResult(lease.close())); },
         true},
        {"revoke", [](FastLaneCoordinatorTest& t, FastLaneLease&) { t.run(t.alice.coordinator->revoke(t.bob.id())); },
         false},
        {"access refreshed",
         [](FastLaneCoordinatorTest& t, FastLaneLease&) {
             // Access is withdrawn just for the refresh and then given back, because the next open
             // by the same pair needs it.
             t.alice.access[t.bob.id()].allowed = false;
             t.run(t.alice.coordinator->refreshAccess());
             t.alice.access[t.bob.id()].allowed = true;
         },
         false},
    };
    // One pair serves all cases, so the request and uninstall lists keep growing and have to be
    // read from a mark or from the back.
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lease = run(aliceOpens());
        ASSERT_TRUE(lease);
        settle();
        // Marks where this case begins. Without it, the "fastCancel" sent by the lease close case
        // would still be found in the two later cases and make them look as if the peer had been
        // told.
        const auto sentBefore = alice.control->sent().size();
        c.end(*this, *lease);
        settle();
        const auto methods = alice.control->sentMethods();
        const bool told = std::find(methods.begin() + static_cast<std::ptrdiff_t>(sentBefore), methods.end(),
                                    "fastCancel") != methods.end();
        EXPECT_EQ(told, c.tellsPeer);
        EXPECT_FALSE(alice.coordinator->hasCurrentAttempt());
        EXPECT_EQ(alice.uninstalls.back(), bob.id() + ":lane");
        // Without the cancel, the peer's side ends with its session.
        EXPECT_FALSE(bob.coordinator->hasCurrentAttempt());
    }
}

// An installed lane whose session ends by itself (its link goes, the peer
// goes quiet or leaves) finishes the attempt on each side without a
// "fastCancel": both sides hear the end from their own session. The lease's
// later close joins that finishing and tells the peer nothing either.
TEST_F(FastLaneCoordinatorTest, SessionEndingByItselfUninstallsBothSidesSilently) {
    // Looks up the latest prepared lane when called, so each case gets the link of its own round.
    // The cast is unchecked and relies on the scripted radios handing out in-memory links.
    const auto rawLink = [](const CoordinatorDevice& device) {
        return std::static_pointer_cast<InMemoryFrameLink>(device.scripted->last->link.value());
    };
    struct Case {
        const char* name;
        std::function<void(FastLaneCoordinatorTest&)> end;
    };
    const Case cases[] = {
        {"the offerer's link ends", [&](FastLaneCoordinatorTest& t) { t.run(rawLink(t.alice)->close()); }},
        {"the receiver's link ends", [&](FastLaneCoordinatorTest& t) { t.run(rawLink(t.bob)->close()); }},
        {"the receiver's session closes",
         [](FastLaneCoordinatorTest& t) { t.run(test::awaitResult(t.bob.installedLanes.back()->session().close())); }},
        {"both sides go quiet",
         [&, this](FastLaneCoordinatorTest& t) {
             for (const auto* device : {&t.alice, &t.bob}) {
                 // The hook replaces each outgoing item with nothing. The links stay up but carry
                 // no frames, so the sessions have to notice the silence by their own timers.
                 rawLink(*device)->setOutgoingHook([](FrameLinkItem) { return std::vector<FrameLinkItem>{}; });
             }
             // Past the lanes' 30 s keep-alive limit and one 5 s probe.
             advance(std::chrono::seconds(36));
         }},
    };
    // Counts taken before a case ends the lane, so that the checks see what that case added. The
    // prepared lane is held here so its closes can be read after the backend has moved on.
    struct SideMark {
        CoordinatorDevice* device;
        const CoordinatorDevice* peer;
        std::size_t sent;
        std::size_t uninstalls;
        int cancels;
        std::shared_ptr<test::ScriptedPreparedLane> prepared;
    };
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto lease = run(aliceOpens());
        ASSERT_TRUE(lease);
        settle();
        ASSERT_TRUE(lease->lane()->connected());
        std::vector<SideMark> marks;
        for (auto [device, peer] : {std::pair{&alice, &bob}, std::pair{&bob, &alice}}) {
            ASSERT_TRUE(device->coordinator->hasCurrentAttempt());
            // The marks are taken after the lane is up and settled, which keeps the requests of
            // the negotiation out of the comparison.
            marks.push_back({device, peer, device->control->sent().size(), device->uninstalls.size(),
                             device->scripted->count("cancel:"), device->scripted->last});
        }
        // Returns the methods sent after the mark. With 3 requests at the mark and 3 now, the
        // range is empty, which is the silence expected here.
        const auto sentSince = [](const SideMark& mark) {
            const auto methods = mark.device->control->sentMethods();
            return std::vector<std::string>(methods.begin() + static_cast<std::ptrdiff_t>(mark.sent), methods.end());
        };
        const auto uninstallsSince = [](const SideMark& mark) {
            const auto& all = mark.device->uninstalls;
            return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark.uninstalls), all.end());
        };

        c.end(*this);
        settle();
        EXPECT_FALSE(lease->lane()->connected());
        for (const auto& mark : marks) {
            SCOPED_TRACE(mark.device->identity.privateProfile.name);
            EXPECT_FALSE(mark.device->coordinator->hasCurrentAttempt());
            EXPECT_EQ(uninstallsSince(mark), std::vector<std::string>{mark.peer->id() + ":lane"});
            EXPECT_EQ(sentSince(mark), std::vector<std::string>{}) << "no fastCancel";
            // One more "cancel:" entry than at the mark means the radio was released once for this
            // attempt, neither left running nor released twice.
            EXPECT_EQ(mark.device->scripted->count("cancel:"), mark.cancels + 1) << "the radio is let go";
            EXPECT_EQ(mark.prepared->closes, 1);
        }

        // The attempt is already over at this point. This late close must still finish, and must
        // add neither a request nor a second uninstall.
        run(test::awaitResult(lease->close()));
        settle();
        // The first mark is Alice's, since the loop that takes the marks starts with her, and she
        // is the one holding the lease.
        EXPECT_EQ(sentSince(marks[0]), std::vector<std::string>{}) << "the lease's close tells the peer nothing";
        EXPECT_EQ(uninstallsSince(marks[0]).size(), 1U);
    }
}

// Each case changes at most one field of an otherwise valid offer, so a refusal can be put down to
// that field. Limits are tested on both sides: 128 characters pass and 129 fail, a size of
// 2000000000 passes and 2000000001 fails. A null "parameters" counts as absent, while a list is
// refused.
TEST_F(FastLaneCoordinatorTest, OfferFieldsAreBounded) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"valid", [](ValueMap&) {}, true},
        {"uniqueId of 128", [](ValueMap& m) { m.set("uniqueId", std::string(128, 'u')); }, true},
        {"uniqueId of 129", [](ValueMap& m) { m.set("uniqueId", std::string(129, 'u')); }, false},
        {"empty uniqueId", [](ValueMap& m) { m.set("uniqueId", ""); }, false},
        {"fileSize at the bound", [](ValueMap& m) { m.set("fileSize", std::int64_t{2000000000}); }, true},
        {"fileSize past the bound", [](ValueMap& m) { m.set("fileSize", std::int64_t{2000000001}); }, false},
        {"negative fileSize", [](ValueMap& m) { m.set("fileSize", std::int64_t{-1}); }, false},
        {"fileSize as text", [](ValueMap& m) { m.set("fileSize", "1000"); }, false},
        {"uppercase digest", [](ValueMap& m) { m.set("fileHash", std::string(63, 'a').append(1, 'A')); }, false},
        {"short token", [](ValueMap& m) { m.set("token", "abc"); }, false},
        {"unknown medium", [](ValueMap& m) { m.set("medium", "carrierPigeon"); }, false},
        {"medium not common", [](ValueMap& m) { m.set("medium", "hotspot"); }, false},
        {"capabilities not a map", [](ValueMap& m) { m.set("capabilities", Value::List{}); }, false},
        {"discovery with a number key", [](ValueMap& m) { m.set("discovery", ValueMap{{1, "x"}}); }, false},
        {"parameters as a list", [](ValueMap& m) { m.set("parameters", Value::List{1}); }, false},
        {"null parameters", [](ValueMap& m) { m.set("parameters", nullptr); }, true},
        {"prompt id not token-shaped", [](ValueMap& m) { m.set("networkPromptId", "x"); }, false},
        {"prompt id token-shaped", [](ValueMap& m) { m.set("networkPromptId", newToken()); }, true},
        {"no token", [](ValueMap& m) { m.erase("token"); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValueMap body = validOffer();
        c.change(body);
        EXPECT_EQ(bobAccepts(body), c.accepted);
    }
    // An unknown method gives no reply at all, which differs from a known method with an unusable
    // body.
    EXPECT_FALSE(run(bob.coordinator->handle(alice.id(), "fastSomething", ValueMap{})).has_value());
    for (const char* method : {"fastReady", "fastParameters", "fastCancel"}) {
        // A token of the wrong type is ignored with an empty reply and not an error, so a
        // malformed follow-up does not disturb the coordinator.
        EXPECT_EQ(run(bob.coordinator->handle(alice.id(), method, ValueMap{{"token", Value::List{}}})), ValueMap{});
    }
}

TEST_F(FastLaneCoordinatorTest, OffersAreRefusedWithoutPermissionOrWant) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // Wanting the file is checked apart from access, so Bob refuses here although Alice's access
    // is still in order.
    bob.fileWanted = false;
    EXPECT_FALSE(bobAccepts(validOffer()));
    bob.fileWanted = true;
    bob.access[alice.id()].restricted = true;
    EXPECT_FALSE(bobAccepts(validOffer()));
    // A restricted peer gets through once it is both verified and authorized. The restriction
    // itself stays set.
    bob.access[alice.id()].verified = bob.access[alice.id()].authorized = true;
    EXPECT_TRUE(bobAccepts(validOffer()));
    // With no entry left for Alice, her offer is refused: unknown access counts as none.
    bob.access.clear();
    EXPECT_FALSE(bobAccepts(validOffer()));
}

// The offered role is the offerer's own. If Bob can host and Alice can join, Alice must offer
// connector; the same abilities with listener are refused. When both can only host, no role works.
TEST_F(FastLaneCoordinatorTest, HotspotRolesFollowHostAndJoinAbilities) {
    struct Case {
        const char* name;
        bool bobHosts, bobJoins, aliceHosts, aliceJoins;
        FastLaneRole offered;
        bool accepted;
    };
    const Case cases[] = {
        {"Alice joins Bob's hotspot", true, false, false, true, FastLaneRole::connector, true},
        {"Alice hosts for Bob", false, true, true, false, FastLaneRole::listener, true},
        {"role against the abilities", true, false, false, true, FastLaneRole::listener, false},
        {"neither can host for the other", true, false, true, false, FastLaneRole::connector, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New devices give each case empty request lists and coordinators built for its abilities.
        alice = CoordinatorDevice("Alice");
        bob = CoordinatorDevice("Bob");
        buildScripted(coordinatorHotspotRadio(c.aliceHosts, c.aliceJoins), coordinatorHotspotRadio(c.bobHosts, c.bobJoins));
        ValueMap body = validOffer(FastLaneMedium::hotspot);
        // validOffer fills in the nearby radio's capabilities, which have no hotspot, so the offer
        // would be refused for its medium before its role mattered.
        body.set("capabilities", coordinatorHotspotRadio(c.aliceHosts, c.aliceJoins).toPrivateMap());
        body.set("role", fastLaneRoleName(c.offered));
        EXPECT_EQ(bobAccepts(body), c.accepted);
        if (c.accepted) {
            // The offerer's own choice agrees with what the receiver expects.
            auto lease = run(aliceOpens());
            ASSERT_FALSE(offersSent(alice).empty());
            EXPECT_EQ(offersSent(alice).back().get("role"), Value(fastLaneRoleName(c.offered)));
            if (lease) run(test::awaitResult(lease->close()));
        }
        // Both coordinators are closed before the next round replaces the devices that own them.
        run(alice.coordinator->close());
        run(bob.coordinator->close());
    }
}

TEST_F(FastLaneCoordinatorTest, CancelledTokenIsRefusedForTwoMinutes) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    ValueMap body = validOffer();
    const std::string token = *body.get("token").text();
    // Bob has not seen this token yet. The cancel is remembered all the same, so an offer that
    // arrives after its own cancel is refused.
    run(bob.coordinator->handle(alice.id(), "fastCancel", ValueMap{{"token", token}}));
    EXPECT_FALSE(bobAccepts(body));
    // Advancing by exactly the memory time is enough: the entry no longer counts at the limit
    // itself.
    advance(kFastLaneMemory);
    EXPECT_TRUE(bobAccepts(body));
}

TEST_F(FastLaneCoordinatorTest, RemembersAtMostSixtyCancelledTokens) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // The 70 tokens are all different and no time passes between them, so it is the entry limit,
    // not expiry, that holds the count down.
    for (int i = 0; i < 70; ++i) run(bob.coordinator->handle(alice.id(), "fastCancel", ValueMap{{"token", newToken()}}));
    EXPECT_EQ(bob.coordinator->cancelledOfferCount(), kFastLaneMemoryEntries);
}

TEST_F(FastLaneCoordinatorTest, CrossingOffersLeaveOneAttempt) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // Both opens are started before either is awaited. Running Alice's to its end first would
    // leave Bob busy with her offer, and the two would not cross.
    auto fromAlice = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(aliceOpens());
    auto fromBob = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(
        bob.coordinator->open(alice.id(), kCoordinatorFileId, 1000, kCoordinatorFileHash, {}));
    const auto a = run(test::awaitResult(fromAlice));
    const auto b = run(test::awaitResult(fromBob));
    EXPECT_NE(static_cast<bool>(a), static_cast<bool>(b)) << "exactly one offerer gets the lane";
    const auto aliceToken = *offersSent(alice).front().get("token").text();
    const auto bobToken = *offersSent(bob).front().get("token").text();
    // The tokens are new in each run, so the winner is not fixed. The test reads both tokens and
    // compares them as text, as in "a..." winning over "b...".
    EXPECT_EQ(static_cast<bool>(a), aliceToken < bobToken) << "the smaller token wins";
    if (a) run(test::awaitResult(a->close()));
    if (b) run(test::awaitResult(b->close()));
}

TEST_F(FastLaneCoordinatorTest, BusyCoordinatorRefusesOffersAndOpens) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    auto lease = run(aliceOpens());
    ASSERT_TRUE(lease);
    EXPECT_FALSE(bobAccepts(validOffer())) << "an attempt with Alice is current";
    // A different file does not help: the current attempt blocks another open to the same peer
    // whatever is being sent.
    EXPECT_FALSE(run(bob.coordinator->open(alice.id(), "other", 5, kCoordinatorFileHash, {})));
    EXPECT_FALSE(run(aliceOpens()));
    run(test::awaitResult(lease->close()));
}

TEST_F(FastLaneCoordinatorTest, AnotherVersionGivesNoOffer) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // Set after buildScripted, so that this answer replaces the one Bob's coordinator would give.
    // The capabilities in it are valid, which leaves the version as the reason for having no
    // offer.
    bob.control->setHandler([](std::string, std::string, ValueMap) -> QCoro::Task<std::optional<ValueMap>> {
        co_return ValueMap{{kFastLaneVersionKey, 2}, {kFastLaneCapabilitiesKey, coordinatorNearbyRadio().toPrivateMap()}};
    });
    EXPECT_FALSE(run(aliceOpens()));
    EXPECT_EQ(alice.control->sentMethods(), std::vector<std::string>{"capabilities"});
}

TEST_F(FastLaneCoordinatorTest, ThrottledCapabilityExchangeReachesTheCaller) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    alice.control->setThrottle([](const std::string&) { return std::chrono::milliseconds(1500); });
    // Throttling must surface as its own exception. A null lease would look like an ordinary
    // failure to get a lane.
    test::expectTaskError<PrivateTransferControlThrottled>(aliceOpens(), kPrivateTransferControlThrottledMessage);
}

TEST_F(FastLaneCoordinatorTest, DeferredPreparationEndsTheOpenWithTheMarker) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // A deferral stops the whole open, unlike an ordinary radio error, after which the next medium
    // is tried.
    alice.scripted->prepareErrors[FastLaneMedium::nearby] = std::make_exception_ptr(FastLaneDeferred());
    test::expectTaskError<FastLaneDeferred>(aliceOpens(), FastLaneDeferred::kMessage);
    settle();
    const auto methods = alice.control->sentMethods();
    EXPECT_EQ(methods.back(), "fastCancel");
    // The cancel carries the deferred mark, so Bob is told about the deferral as well as the end
    // of the attempt.
    EXPECT_TRUE(alice.control->sent().back().body.get("deferred").isTrue());
    EXPECT_FALSE(bob.coordinator->hasCurrentAttempt());
}

TEST_F(FastLaneCoordinatorTest, AppleFallbackOffersWifiAwareWithPrompt) {
    struct Case {
        const char* name;
        bool userInitiated;
        bool wifiAwareMayPrompt;
    };
    const Case cases[] = {{"user initiated", true, true}, {"background", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alice = CoordinatorDevice("Alice");
        bob = CoordinatorDevice("Bob");
        buildScripted(coordinatorAppleRadios(), coordinatorAppleRadios());
        // An ordinary failure of the first radio, which makes Alice go on to a second offer in the
        // same open.
        alice.scripted->prepareErrors[FastLaneMedium::applePeerToPeer] =
            std::make_exception_ptr(StateError("Radio failed"));
        auto lease = run(aliceOpens(FastLaneOpenOptions{.userInitiated = c.userInitiated}));
        const auto offers = offersSent(alice);
        ASSERT_EQ(offers.size(), 2u);
        EXPECT_EQ(offers[0].get("medium"), Value("applePeerToPeer"));
        EXPECT_EQ(offers[1].get("medium"), Value("wifiAware")) << "lan is skipped";
        // Permission to prompt follows userInitiated: an open started by the user may prompt for
        // Wi-Fi Aware, a background one may not.
        EXPECT_EQ(offers[1].get("mayPrompt").isTrue(), c.wifiAwareMayPrompt);
        EXPECT_TRUE(lease) << "Bob took the Wi-Fi Aware offer";
        if (lease) run(test::awaitResult(lease->close()));
        run(alice.coordinator->close());
        run(bob.coordinator->close());
    }
}

TEST_F(FastLaneCoordinatorTest, NearbyDeadlineEndsAnAttemptWithoutLink) {
    // Both radios still prepare, as the counts below show, but no link follows. The attempt then
    // has nothing but its deadline to end it.
    air.linksComeUp = false;
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(aliceOpens());
    settle();
    EXPECT_EQ(alice.scripted->count("prepare:"), 1);
    EXPECT_EQ(bob.scripted->count("prepare:"), 1);
    // Stops 1 ms short of the deadline to show that the attempt is still waiting, then takes the
    // last millisecond to show that it ends right at the limit.
    advance(kFastLaneNetworkDeadline - std::chrono::milliseconds(1));
    EXPECT_FALSE(opening.isFinished());
    advance(std::chrono::milliseconds(1));
    settle();
    EXPECT_EQ(run(test::awaitResult(opening)), nullptr);
    EXPECT_FALSE(alice.coordinator->hasCurrentAttempt());
    EXPECT_FALSE(bob.coordinator->hasCurrentAttempt());
}

TEST_F(FastLaneCoordinatorTest, IdentityChangeWhilePreparingRevokesTheAttempt) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // The gate holds Alice's preparation open, which gives the test a point to change her view of
    // Bob in the middle of it.
    alice.scripted->gate = SharedResult<void>();
    auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(aliceOpens());
    settle();
    ASSERT_EQ(alice.scripted->count("prepare:"), 1);
    // refreshAccess is not called, so the coordinator has to notice the new key by itself once
    // preparation returns.
    alice.access[bob.id()].identityKey = "changed";
    alice.scripted->gate->complete();
    EXPECT_EQ(run(test::awaitResult(opening)), nullptr);
    settle();
    ASSERT_TRUE(alice.scripted->last);
    EXPECT_GE(alice.scripted->last->closes, 1) << "the prepared radio was given back";
    EXPECT_TRUE(alice.installs.empty());
    EXPECT_FALSE(alice.coordinator->hasCurrentAttempt());
}

TEST_F(FastLaneCoordinatorTest, CloseWaitsForEveryRun) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    alice.scripted->gate = SharedResult<void>();
    auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(aliceOpens());
    settle();
    auto closing = SharedResult<void>::fromTask(alice.coordinator->close());
    settle();
    // Closing while the gate is shut must not finish early, or the run would later resume in a
    // coordinator that had already reported itself closed.
    EXPECT_FALSE(closing.isFinished()) << "a run is still preparing";
    alice.scripted->gate->complete();
    run(test::awaitResult(closing));
    EXPECT_EQ(run(test::awaitResult(opening)), nullptr);
    // The backend is closed once, although a run was still under way when closing began.
    EXPECT_EQ(alice.scripted->count("close"), 1);
}

TEST_F(FastLaneCoordinatorTest, ACoordinatorDestroyedWhileItsLaneAuthenticatesIsNotResumed) {
    buildScripted(coordinatorNearbyRadio(), coordinatorNearbyRadio());
    // The peers' handshakes never arrive: both runs wait in the session's
    // authentication, which ends only at its own time limit.
    air.outgoingHook = [](FrameLinkItem) { return std::vector<FrameLinkItem>{}; };
    auto opening = SharedResult<std::shared_ptr<FastLaneLease>>::fromTask(aliceOpens());
    settle();
    ASSERT_EQ(air.links.size(), 2u);
    ASSERT_TRUE(bob.coordinator->hasCurrentAttempt());
    ASSERT_FALSE(opening.isFinished());

    // The counter is shared by all task owners and may already be above zero, so the test compares
    // it with its earlier value.
    const auto outlivedBefore = TaskOwner::outlivedCoroutines();
    bob.coordinator.reset();
    // Bob's coordinator is gone, so his control gets a handler that answers nothing for whatever
    // Alice still sends.
    bob.control->setHandler([](std::string, std::string, ValueMap) -> QCoro::Task<std::optional<ValueMap>> {
        co_return std::nullopt;
    });
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlivedBefore);
    // Bob's authentication ends now, with nobody to resume; Alice's attempt
    // fails on its own.
    advance(kFastLaneAuthenticationTimeout);
    settle();
    EXPECT_EQ(run(test::awaitResult(opening)), nullptr);
    // Both links must end, including the one whose coordinator no longer exists to close it.
    for (const auto& link : air.links) EXPECT_TRUE(link->hasEnded());
}

TEST_F(FastLaneCoordinatorTest, WifiAwareConnectorAsksToReverseAfterThreeFailures) {
    buildScripted(coordinatorAppleRadios(), coordinatorAppleRadios());
    // Cut down to Wi-Fi Aware so that each open has a single medium to fail on. Bob keeps all his
    // radios.
    alice.scripted->caps = FastLaneCapabilities(FastLanePlatform::apple, {FastLaneMedium::wifiAware},
                                                {.awareModes = {FastLaneAwareMode::pairedR4}});
    alice.scripted->prepareErrors[FastLaneMedium::wifiAware] = std::make_exception_ptr(FastLaneConnectionException());
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_FALSE(run(aliceOpens()));
        settle();
        const auto& cancel = alice.control->sent().back();
        ASSERT_EQ(cancel.method, "fastCancel");
        // The first two cancels carry no request to reverse; the third does. The failure count
        // therefore has to last across separate opens to the same peer.
        EXPECT_EQ(cancel.body.get("reverseRole").isTrue(), attempt == 3);
    }
    EXPECT_TRUE(alice.coordinator->awareRoles().preferListener(bob.id()));
    // With the error removed the next open gets past preparation, and its offer shows that the
    // remembered preference turns Alice into the listener.
    alice.scripted->prepareErrors.clear();
    auto lease = run(aliceOpens());
    EXPECT_EQ(offersSent(alice).back().get("role"), Value("listener"));
    if (lease) run(test::awaitResult(lease->close()));
}

// An approval request can arrive after its attempt is over. Alice still matches it to the peer and
// file by the token for a limited time, then ignores it.
TEST_F(FastLaneCoordinatorTest, LateApprovalRequestOfAnEndedHotspotAttempt) {
    struct Case {
        const char* name;
        std::chrono::milliseconds after;
        bool approvalRequired;
    };
    // The pair of cases sits on either side of the limit: one second before it the request still
    // counts, and at exactly the limit it does not.
    const Case cases[] = {{"within two minutes", kFastLaneMemory - std::chrono::seconds(1), true},
                          {"after two minutes", kFastLaneMemory, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        alice = CoordinatorDevice("Alice");
        bob = CoordinatorDevice("Bob");
        buildScripted(coordinatorHotspotRadio(false, true), coordinatorHotspotRadio(true, false));
        auto lease = run(aliceOpens());
        ASSERT_TRUE(lease);
        // The token is read from the sent offer, because Alice's coordinator chose it and the late
        // request must name the same one.
        const std::string token = *offersSent(alice).back().get("token").text();
        run(test::awaitResult(lease->close()));
        settle();
        advance(c.after);
        run(alice.coordinator->handle(bob.id(), "fastCancel",
                                      ValueMap{{"token", token}, {"networkApprovalRequired", true}}));
        // Each case starts with a new Alice, so the count covers this request alone: one approval
        // in time, none afterwards.
        EXPECT_EQ(alice.approvals.size(), c.approvalRequired ? 1u : 0u);
        if (c.approvalRequired) {
            EXPECT_EQ(alice.approvals.front(), bob.id() + ":" + kCoordinatorFileId);
        }
        run(alice.coordinator->close());
        run(bob.coordinator->close());
    }
}

}  // namespace
}  // namespace ulvox
