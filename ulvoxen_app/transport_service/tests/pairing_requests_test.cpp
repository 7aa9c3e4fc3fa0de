// Pairing requests: the checks of a mesh request, the four pairing slots,
// which side opens a pairing, the invite and its lapse, allowances, the
// handing of received pairing messages to the exchange, and the guard of a
// request's actions.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Runs PairingRequests over the state and hooks of PairingWorld: a case arranges the world through
// fields such as peers, routes and localAlias, and reads the outcome from records such as started,
// sent, claims and received. The refusals form a table in which each row spoils a request that
// would otherwise pass, and one parameterized test compares the state before and after. Further
// cases follow a request through opening, inviting, lapse, failure and removal. The last fixture
// needs no world and checks how a single request object guards its own actions.
class PairingRequestsTest : public PairingWorld {
protected:
    void SetUp() override {
        PairingWorld::SetUp();
        // Cases below replace members of hooks after this point and expect the replacement to be
        // used, so the object has to refer to this hooks and not to a copy.
        requests = std::make_unique<PairingRequests>(state, hooks);
    }
    void TearDown() override {
        // Destroyed before the base tears down, because the object still refers to the state and
        // hooks that belong to the base.
        requests.reset();
        PairingWorld::TearDown();
    }

    // Runs the request to its end and gives its answer; false means refused. Cases that expect an
    // exception pass the task to expectTaskError instead.
    bool request(const std::string& alias, MeshPeerRequest options = {}) {
        return run(requests->requestMeshPeer(alias, std::move(options)));
    }

    // The request state a refusal must leave as it was.
    struct Snapshot {
        std::set<std::string> outgoing;
        std::set<std::string> invites;
        // Only the number of offers is kept, so an offer replaced under the same alias would not
        // show as a difference.
        std::size_t offers;
        std::set<std::string> timers;
        std::unordered_set<std::string> suppressed;
        std::size_t starts;
        std::size_t sends;
        // The defaulted comparison takes in each field, so a field added here is compared without
        // further work once snapshot() fills it.
        bool operator==(const Snapshot&) const = default;
    };
    // Keeps the aliases and drops the timers, so a timer restarted under the same alias does not
    // count as a change.
    std::set<std::string> timerAliases() const {
        std::set<std::string> aliases;
        for (const auto& [alias, timer] : pairingTimers) aliases.insert(alias);
        return aliases;
    }
    // The values are matched to the fields by position. The first two have the same type, so
    // swapping them would still compile.
    Snapshot snapshot() const {
        return {requests->outgoingRequests,
                requests->awaitedInvites,
                requests->conversationOffers.size(),
                timerAliases(),
                state.suppressedPeers,
                started.size(),
                sent.size()};
    }

public:
    // Public because the arrange functions of the refusal table are not members, yet reach the
    // object through the test they are given.
    std::unique_ptr<PairingRequests> requests;
};

// One row of the refusal table. arrange gets the test and the options and may change both; it runs
// before the first snapshot, so its own changes are not taken for effects of the request.
struct MeshRefusal {
    const char* name;
    std::function<void(PairingRequestsTest&, MeshPeerRequest&)> arrange;
    // The handshake slot was claimed before the refusal.
    bool claimed = false;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MeshRefusal. Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const MeshRefusal& refusal, std::ostream* out) { *out << refusal.name; }

// Returns fresh options, so a row that assigns them must do so before it sets other fields, or
// those would be overwritten. The default gesture stays current.
MeshPeerRequest waving(std::function<bool()> gesture = [] { return true; }) {
    MeshPeerRequest options;
    options.wave = true;
    options.waveGestureCurrent = std::move(gesture);
    return options;
}

// Every row starts from a known peer "b" with a route and the contact "contact-b". A row that
// needs a special kind of request also supplies what that kind requires, so that the named
// condition is what refuses it.
const std::vector<MeshRefusal> kRefusals = {
    {"service closed", [](auto& t, auto&) { t.closed = true; }},
    {"user may not communicate", [](auto& t, auto&) { t.mayCommunicate = false; }},
    {"offer no longer current",
     [](auto&, auto& o) {
         // The fingerprint and contact match those the test sets up; only the check that answers
         // false makes this offer unusable.
         o.conversationOffer = std::make_shared<const PairingConversationOffer>(
             PairingConversationOffer{[] { return false; }, "fp", "contact-b"});
     }},
    {"wave not by the user",
     [](auto&, auto& o) {
         o = waving();
         o.requestedByUser = false;
     }},
    {"wave without a route",
     [](auto& t, auto& o) {
         o = waving();
         t.routes.erase("b");
     }},
    {"wave to a peer with an own request",
     [](auto& t, auto& o) {
         o = waving();
         t.requests->outgoingRequests.insert("b");
     }},
    {"wave, verification only",
     [](auto&, auto& o) {
         o = waving();
         o.verificationOnly = true;
     }},
    {"wave in person",
     [](auto& t, auto& o) {
         o = waving();
         o.inPerson = true;
         // The addition route is supplied so that the refusal cannot come from its absence, which
         // has a row of its own.
         t.additionRoutes.insert("b");
     }},
    {"wave gesture no longer current", [](auto&, auto& o) { o = waving([] { return false; }); }},
    {"wave peer not allowed",
     [](auto& t, auto& o) {
         o = waving();
         t.waveAllowed = false;
     }},
    {"in person without an addition route", [](auto&, auto& o) { o.inPerson = true; }},
    {"in person, not by the user",
     [](auto& t, auto& o) {
         o.inPerson = true;
         o.requestedByUser = false;
         t.additionRoutes.insert("b");
     }},
    {"in person while addition is off",
     [](auto& t, auto& o) {
         o.inPerson = true;
         t.additionRoutes.insert("b");
         t.inPersonActive = false;
     }},
    {"in person, verification only",
     [](auto& t, auto& o) {
         o.inPerson = true;
         o.verificationOnly = true;
         t.additionRoutes.insert("b");
     }},
    {"unknown peer", [](auto& t, auto&) { t.peers.erase("b"); }},
    {"identity change retired",
     [](auto& t, auto& o) {
         // A token that is not null ties the request to an identity change; the flag below then
         // makes that change count as retired.
         o.identityChange = std::make_shared<int>(1);
         t.identityChangeCurrent = false;
     }},
    {"announced profile blocked", [](auto& t, auto&) { t.blocked.insert("b"); }},
    {"pairing session under the alias",
     [](auto& t, auto&) { t.pairingSessions["b"] = std::make_shared<FakePairingSession>(); }},
    {"invite awaited from the alias", [](auto& t, auto&) { t.requests->awaitedInvites.insert("b"); }},
    {"verification only without an authenticated contact",
     [](auto& t, auto& o) {
         o.verificationOnly = true;
         t.authenticated.erase("b");
     }},
    {"restricted and not permitted",
     [](auto& t, auto&) {
         t.restricted = true;
         t.permitted.clear();
     }},
    {"same contact pending under another alias",
     [](auto& t, auto&) {
         // The pending session is under alias "c", but both aliases stand for "contact-b", so a
         // check by alias alone would let this request through.
         t.addPeer("c", "contact-b");
         t.pairingSessions["c"] = std::make_shared<FakePairingSession>();
     }},
    {"four pairings pending",
     [](auto& t, auto&) {
         // Two setups and two exchanges make four with no session or invite present, so these
         // counts alone must fill the slots.
         t.sociableSetups = 2;
         t.gatheringExchanges = 2;
     }},
    {"handshake slot refused", [](auto& t, auto&) { t.grantHandshakes = false; }, true},
    {"wave scope not captured",
     [](auto& t, auto& o) {
         o = waving();
         // Capturing the scope comes after the handshake claim, which is why this row expects a
         // claim to remain.
         t.waveCaptures = false;
     },
     true},
};

class MeshRequestRefusalTest : public PairingRequestsTest, public ::testing::WithParamInterface<MeshRefusal> {};

TEST_P(MeshRequestRefusalTest, ChangesNothingAndAGrantedSlotStaysClaimed) {
    addPeer("b", "contact-b");
    addContact("contact-b", "fp");
    // Suppressed beforehand so that a refusal which wrongly lifted the suppression would show up
    // in the snapshot.
    state.suppressedPeers.insert("b");
    MeshPeerRequest options;
    GetParam().arrange(*this, options);
    const auto before = snapshot();
    EXPECT_FALSE(request("b", options));
    EXPECT_EQ(snapshot(), before);
    // claims records the asking, not the granting: the row whose slot is refused also expects one
    // entry. For the other unclaimed rows zero shows that the refusal came before any slot was
    // asked for.
    EXPECT_EQ(claims.size(), GetParam().claimed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Steps, MeshRequestRefusalTest, ::testing::ValuesIn(kRefusals));

TEST_F(PairingRequestsTest, FourPendingAcrossEveryKindFillTheSlotsAndAFreedSlotWakesWaiters) {
    for (const auto* alias : {"b", "c", "d"}) addPeer(alias);
    // One session, one awaited invite, one setup and one exchange add up to the four slots, so the
    // request for "d" would be the fifth.
    pairingSessions["b"] = std::make_shared<FakePairingSession>();
    requests->awaitedInvites.insert("c");
    sociableSetups = 1;
    gatheringExchanges = 1;
    EXPECT_EQ(requests->pendingPairingCount(), 4u);
    EXPECT_FALSE(request("d"));

    // Copied before the removal, because freeing a slot finishes the current signal and puts a
    // fresh one in its place. Waiters hold the old one; reading the member afterwards would show
    // the unfinished new one.
    const auto freed = requests->pairingSlotFreed;
    const auto revision = state.pairingRevision();
    requests->removeRequest("c");
    EXPECT_TRUE(freed.isFinished());
    EXPECT_FALSE(requests->pairingSlotFreed.isFinished());
    EXPECT_GT(state.pairingRevision(), revision);
    EXPECT_TRUE(request("d"));
}

TEST_F(PairingRequestsTest, OnlyTheSideWhoseAliasSortsFirstOpensThePairing) {
    addPeer("b", "contact-b");
    addContact("contact-b", "fp");
    // "a" sorts before "b", so this side starts the pairing itself and sends no invite.
    localAlias = "a";
    EXPECT_TRUE(request("b"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].alias, "b");
    EXPECT_EQ(started[0].sessionId.size(), 32u);
    EXPECT_TRUE(started[0].conversationRequested);
    // No time has passed since the world was set up, so the gesture carries the start time.
    EXPECT_EQ(started[0].conversationGestureAt, kPairingTestStart);
    EXPECT_TRUE(sent.empty());
    // The slot is claimed under the contact id, not under the alias "b".
    EXPECT_EQ(claims, std::vector<std::string>{"contact-b"});

    // The other device sorts after its peer: it invites.
    requests->outgoingRequests.clear();
    started.clear();
    localAlias = "z";
    EXPECT_TRUE(request("b"));
    EXPECT_TRUE(started.empty());
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].alias, "b");
    EXPECT_EQ(sent[0].message.get("type").asText(), "invite");
    EXPECT_FALSE(sent[0].message.get("verificationOnly").asBool());
    EXPECT_TRUE(requests->awaitedInvites.contains("b"));
    EXPECT_EQ(requests->requestedConversationTimes.at("b"), kPairingTestStart);
}

// An in-person request is held among the in-person peers whichever side
// opens the pairing, so that closing the in-person window ends it; removing
// the request lets it go.
TEST_F(PairingRequestsTest, AnInPersonRequestIsHeldAsInPersonAlsoWhenItGoesOutAsAnInvite) {
    // "a" sorts before "b" and starts; "z" sorts after it and sends one invite. Both must leave
    // the same in-person entry.
    for (const std::string local : {"a", "z"}) {
        SCOPED_TRACE("this side's alias " + local);
        addPeer("b");
        additionRoutes.insert("b");
        localAlias = local;
        MeshPeerRequest options;
        options.inPerson = true;
        EXPECT_TRUE(request("b", options));
        EXPECT_EQ(sent.size(), local == "z" ? 1u : 0u);
        EXPECT_EQ(inPersonPeers, std::set<std::string>{"b"});
        requests->removeRequest("b");
        // Lets the work set going by the removal finish before the in-person set is read.
        settle();
        EXPECT_TRUE(inPersonPeers.empty());
        // The records add up across passes, so without clearing them the second pass would not
        // count from zero.
        sent.clear();
        started.clear();
    }
}

TEST_F(PairingRequestsTest, AnUnansweredInviteLapsesWithItsStateAndTheParkedMessageRunsNext) {
    addPeer("b");
    localAlias = "z";
    auto offer = std::make_shared<const PairingConversationOffer>(
        PairingConversationOffer{[] { return true; }, "fp", "contact-b"});
    MeshPeerRequest options;
    options.conversationOffer = offer;
    EXPECT_TRUE(request("b", options));
    // Stands for a message from "b" that waits while the invite is pending; the end of the invite
    // must hand it on.
    requests->parkedPairingMessages["b"] = PairingMessage{peers.at("b"), ValueMap(), nullptr};
    const auto freed = requests->pairingSlotFreed;

    // The two steps bracket the lapse: after 9 s the invite still waits, and after 10 s in all it
    // is gone along with its timer, offer and conversation time.
    advance(9s);
    EXPECT_TRUE(requests->awaitedInvites.contains("b"));
    advance(1s);
    settle();
    EXPECT_FALSE(requests->awaitedInvites.contains("b"));
    EXPECT_FALSE(requests->outgoingRequests.contains("b"));
    EXPECT_FALSE(requests->conversationOffers.contains("b"));
    EXPECT_FALSE(requests->requestedConversationTimes.contains("b"));
    EXPECT_FALSE(pairingTimers.contains("b"));
    EXPECT_FALSE(requests->parkedPairingMessages.contains("b"));
    EXPECT_TRUE(freed.isFinished());
    // The parked message reached the exchange exactly once, after the lapse had cleared the alias.
    EXPECT_EQ(received, std::vector<std::string>{"b"});
}

TEST_F(PairingRequestsTest, AFailedInviteRemovesTheRequestUnlessItsOfferWasReplaced) {
    addPeer("b");
    localAlias = "z";
    failSends = true;
    // The error reaches the caller, and the invite, the outgoing request and the timer are gone by
    // then.
    expectTaskError<StateError>(requests->requestMeshPeer("b"), "Mesh send failed");
    EXPECT_FALSE(requests->awaitedInvites.contains("b"));
    EXPECT_FALSE(requests->outgoingRequests.contains("b"));
    EXPECT_TRUE(pairingTimers.empty());

    // A newer offer took the alias over while the send ran: its state stays.
    auto first =
        std::make_shared<const PairingConversationOffer>(PairingConversationOffer{[] { return true; }, "fp", "b1"});
    auto second =
        std::make_shared<const PairingConversationOffer>(PairingConversationOffer{[] { return true; }, "fp", "b2"});
    // Plays a newer request that stores its own offer under the alias while the first send is
    // still running, then lets that send fail.
    hooks.sendPairing = [&](std::string alias, ValueMap, PairingSendOptions) -> QCoro::Task<void> {
        requests->conversationOffers[alias] = second;
        // The unreachable co_return after this throw makes the lambda a coroutine, so the error
        // travels through the task as a real send failure would, and not out of the call itself.
        throw StateError("Mesh send failed");
        co_return;
    };
    MeshPeerRequest options;
    options.conversationOffer = first;
    expectTaskError<StateError>(requests->requestMeshPeer("b", options), "Mesh send failed");
    // The alias now belongs to the second offer, so the failed first request must not clean up
    // under it.
    EXPECT_TRUE(requests->awaitedInvites.contains("b"));
    EXPECT_EQ(requests->conversationOffers.at("b"), second);
}

TEST_F(PairingRequestsTest, TheInviteSendCheckFollowsTheStoredOffer) {
    addPeer("b");
    localAlias = "z";
    auto offer =
        std::make_shared<const PairingConversationOffer>(PairingConversationOffer{[] { return true; }, "fp", "b1"});
    MeshPeerRequest options;
    options.conversationOffer = offer;
    EXPECT_TRUE(request("b", options));
    ASSERT_TRUE(sent.at(0).options.current);
    EXPECT_TRUE(sent[0].options.current());
    // The new offer has the same content and is current too, yet the check turns false: it
    // compares which offer object is stored, not what the offer says.
    requests->conversationOffers["b"] =
        std::make_shared<const PairingConversationOffer>(PairingConversationOffer{[] { return true; }, "fp", "b1"});
    EXPECT_FALSE(sent[0].options.current());
}

TEST_F(PairingRequestsTest, AWaveRecordsItsScopeAndLiftsSuppression) {
    addPeer("b", "contact-b");
    // Suppression can be held under the alias and under the contact id; a wave has to lift both.
    state.suppressedPeers = {"b", "contact-b"};
    EXPECT_TRUE(request("b", waving()));
    EXPECT_TRUE(requests->outgoingWaveScopes.contains("b"));
    EXPECT_TRUE(state.suppressedPeers.empty());
    requests->removeRequest("b");
    EXPECT_EQ(retiredWaves, std::vector<std::string>{"b"});
}

TEST_F(PairingRequestsTest, AllowancesKeepTheirPlaceAndTheOldestOfTooManyGoes) {
    state.suppressedPeers.insert("device-0");
    // Fills the list to its limit of 256, from "device-0" to "device-255", all allowed at the
    // start time.
    for (int i = 0; i < 256; ++i) requests->allowRequestedPeer("device-" + std::to_string(i));
    EXPECT_FALSE(state.suppressedPeers.contains("device-0"));
    advance(5s);
    // Allowing a device again renews its times but not its place: it stays in front, now allowed
    // at 5 s and expiring at 35 s, which is 30 s later.
    requests->allowRequestedPeer("device-0");
    EXPECT_EQ(requests->peerAllowances().front().first, "device-0");
    EXPECT_EQ(requests->peerAllowances().front().second.at, kPairingTestStart + 5s);
    EXPECT_EQ(requests->peerAllowances().front().second.expires, kPairingTestStart + 35s);

    // The 257th entry pushes out the front one. That is "device-0", although it was renewed last,
    // because place and not time decides.
    requests->allowRequestedPeer("device-256");
    ASSERT_EQ(requests->peerAllowances().size(), 256u);
    EXPECT_EQ(requests->peerAllowances().front().first, "device-1");
    EXPECT_EQ(requests->peerAllowances().back().first, "device-256");

    // Taking an allowance gives the time it was granted and uses it up, so the second take finds
    // nothing.
    EXPECT_EQ(requests->takeAllowance("device-256"), kPairingTestStart + 5s);
    EXPECT_FALSE(requests->takeAllowance("device-256"));
    // The clock now stands at 36 s. "device-1" was allowed at 0 s and ran out at 30 s, so it can
    // no longer be taken.
    advance(31s);
    EXPECT_FALSE(requests->takeAllowance("device-1"));
}

TEST_F(PairingRequestsTest, RequestablePeersStandForTheirContactAndNeedARoute) {
    addPeer("b", "contact-b");
    addPeer("c");
    // This peer has no authenticated contact; recognition alone ties alias "c" to "contact-c".
    recognized["c"] = "contact-c";
    addPeer("d");
    routes.erase("d");
    EXPECT_EQ(requests->requestablePeer("contact-b")->alias, "b");
    EXPECT_EQ(requests->requestablePeer("contact-c")->alias, "c");
    EXPECT_EQ(requests->requestablePeer("c")->alias, "c");
    EXPECT_FALSE(requests->canRequestPeer("d"));
    EXPECT_FALSE(requests->canRequestPeer("nobody"));
    // Recognition wins over the authenticated contact.
    recognized["b"] = "contact-x";
    // "b" now stands for "contact-x", so its authenticated contact id no longer leads to it.
    EXPECT_FALSE(requests->canRequestPeer("contact-b"));

    localAlias = "a";
    // The contact id is resolved to alias "c" first; "a" sorts before "c", so the pairing is
    // started and not invited.
    run(requests->requestPeer("contact-c"));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].alias, "c");
}

TEST_F(PairingRequestsTest, ReceivedMessagesGoToTheExchangeUntilClosed) {
    addPeer("b");
    requests->enqueuePairing(PairingMessage{peers.at("b"), ValueMap(), nullptr});
    EXPECT_EQ(received, std::vector<std::string>{"b"});
    requests->close();
    // After close the message is dropped, so the count stays at one.
    requests->enqueuePairing(PairingMessage{peers.at("b"), ValueMap(), nullptr});
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(PairingRequestsTest, RemovingARequestEndsItsSessionAndRequestsAndKeepsRequestedVerifications) {
    addPeer("b", "contact-b");
    pairingSessions["b"] = std::make_shared<FakePairingSession>();
    // Builds a request for the given device; accept and reject do nothing but must be present, or
    // the constructor throws.
    auto make = [](std::string device) {
        PeerConnectionRequest::Fields fields;
        fields.deviceId = std::move(device);
        PeerConnectionRequest::Actions actions;
        actions.accept = [] { return PairingHooks::nothing(); };
        actions.reject = [] { return PairingHooks::nothing(); };
        return std::make_shared<PeerConnectionRequest>(fields, actions);
    };
    requests->addRequest("b", make("contact-b"));
    // The same device has a second request under its contact id. Removing alias "b" must take this
    // one along as well.
    requests->addRequest("contact-b", make("contact-b"));
    requests->verificationsUnderWay = std::vector<std::string>{"contact-b"};
    // Marks the verification as asked for, which keeps it under way when the request is removed.
    // Once the mark is cleared, the second removal ends it.
    requests->requestedVerifications.insert("contact-b");
    requests->removeRequest("b");
    EXPECT_TRUE(pairingSessions.empty());
    EXPECT_TRUE(requests->pairingRequests.empty());
    EXPECT_TRUE(requests->connectionRequests.value().empty());
    EXPECT_EQ(requests->verificationsUnderWay.value(), std::vector<std::string>{"contact-b"});
    requests->requestedVerifications.clear();
    requests->addRequest("b", make("contact-b"));
    requests->removeRequest("b");
    EXPECT_TRUE(requests->verificationsUnderWay.value().empty());
}

TEST_F(PairingRequestsTest, PairingIsInProgressWhileASessionOrAnInviteIsPending) {
    EXPECT_FALSE(requests->pairingInProgress());
    requests->awaitedInvites.insert("b");
    EXPECT_TRUE(requests->pairingInProgress());
    requests->awaitedInvites.clear();
    // Reports a pairing that this object does not hold itself; with no invite left, the answer
    // rests on the hook.
    hooks.directPairingInProgress = [] { return true; };
    EXPECT_TRUE(requests->pairingInProgress());
}

class PeerConnectionRequestTest : public AsyncTest {
protected:
    std::shared_ptr<PeerConnectionRequest> make(PeerConnectionRequest::Actions actions) {
        return std::make_shared<PeerConnectionRequest>(PeerConnectionRequest::Fields{}, std::move(actions));
    }
};

TEST_F(PeerConnectionRequestTest, ASecondActionWhileOneRunsDoesNothing) {
    // Holds the first accept open, so that the calls in between meet a request that is still
    // running.
    SharedResult<void> gate;
    int accepts = 0;
    int rejects = 0;
    PeerConnectionRequest::Actions actions;
    actions.accept = [&]() -> QCoro::Task<void> {
        ++accepts;
        co_await gate;
    };
    actions.reject = [&]() -> QCoro::Task<void> {
        ++rejects;
        co_return;
    };
    auto request = make(actions);
    // Starts the accept without waiting for it; waiting here would never end, since the gate opens
    // further down.
    auto first = SharedResult<void>::fromTask(request->accept());
    settle();
    EXPECT_TRUE(request->busy());
    run(request->accept());
    // Neither repeated call waits for the gate or reaches an action; the counters stay at one
    // accept and no reject.
    run(request->block());
    EXPECT_EQ(accepts, 1);
    EXPECT_EQ(rejects, 0);
    gate.complete();
    run(awaitResult(first));
    // Success leaves it busy: the completed flow removes the request.
    EXPECT_TRUE(request->busy());
    EXPECT_FALSE(request->failed());
}

TEST_F(PeerConnectionRequestTest, AFailedActionShowsFailedAndCanBeTriedAgain) {
    int resets = 0;
    PeerConnectionRequest::Actions actions;
    actions.accept = [] { return PairingHooks::nothing(); };
    // No reset action is given, so reset() ends up in reject, and this counter counts the resets.
    actions.reject = [&]() -> QCoro::Task<void> {
        if (++resets == 1) throw StateError("Decline failed");
        co_return;
    };
    auto request = make(actions);
    // The error does not leave the call: it is kept as failed(), and busy is cleared so that the
    // user can try again.
    run(request->reset());
    EXPECT_FALSE(request->busy());
    EXPECT_TRUE(request->failed());
    run(request->reset());
    EXPECT_EQ(resets, 2);
    // The second try succeeds, which clears the failure and leaves the request busy, as after any
    // completed action.
    EXPECT_TRUE(request->busy());
    EXPECT_FALSE(request->failed());
}

TEST_F(PeerConnectionRequestTest, AcceptAndRejectAreRequired) {
    // Empty actions are refused when the request is built, so a request without accept and reject
    // cannot exist.
    expectError<ArgumentError>([&] { make({}); }, "Request actions are required");
}

}  // namespace
}  // namespace ulvox::test
