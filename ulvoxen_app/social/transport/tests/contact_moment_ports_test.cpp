// Contact moments between two transport services that became contacts over
// the mesh with sociable mode on: the moments runtime attaches once, gets a
// port per sociable mesh private session and synchronises on it, signs a
// moment with an author and sends it over the port, and the other side's
// runtime receives it as a receipt that came straight from the contact.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/mesh_contacts_fixture.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::ContactMomentEndpoint;
using transport::ContactMomentPort;
using transport::ContactMomentReceipt;

// Without a gate this ends at once. The gate is held by value in the coroutine frame, so the
// side's own may be changed while this waits.
QCoro::Task<void> afterGate(std::optional<SharedResult<void>> gate) {
    if (gate) co_await *gate;
}

// One device's moments runtime as the tests see it: switches the endpoint reads, and a record of
// each port and receipt it was given.
struct MomentSide {
    FakeSociableRuntime sociable;
    bool policyHolds = true;
    std::optional<SharedResult<void>> syncGate;
    std::vector<ContactMomentPort> synchronized;
    std::vector<ContactMomentReceipt> received;
    // Runs parallel to `received`: entry i tells whether receipt i was owned by the feature at the
    // time it came in.
    std::vector<bool> ownedOnReceipt;
    std::shared_ptr<ContactMomentEndpoint> endpoint;
    std::function<QCoro::Task<void>()> detach;
};

class ContactMomentPortsTest : public MeshContactsFixture {
protected:
    // The base fixture goes first, as both services are used here. Without this step social()
    // would throw for either of them.
    void SetUp() override {
        MeshContactsFixture::SetUp();
        transport::attachSocial(*service);
        transport::attachSocial(*other.service);
    }
    // Detaches before the base fixture is torn down, while services and clock can still finish the
    // work. A side that never attached, or whose test detached it, has an empty `detach` and is
    // passed over.
    void TearDown() override {
        for (MomentSide* side : {&alice, &bob}) {
            if (side->detach) runAdvancing(side->detach());
        }
        MeshContactsFixture::TearDown();
    }

    // The hooks hold the side by reference and the service by pointer, so both must outlive the
    // endpoint. It is given the sociable endpoint and owner id that attach() requires.
    static std::shared_ptr<ContactMomentEndpoint> endpointFor(transport::TransportService& device, MomentSide& side) {
        auto endpoint = std::make_shared<ContactMomentEndpoint>();
        endpoint->sociable = side.sociable.endpoint;
        endpoint->ownerId = device.localProfile().id;
        // Two steps: the hook hands out a check, and that check reads `policyHolds` anew each
        // time, so a later change reaches checks already given out.
        endpoint->audiencePolicy = [&side] { return std::function<bool()>([&side] { return side.policyHolds; }); };
        transport::TransportService* owner = &device;
        endpoint->receive = [&side, owner](ContactMomentReceipt receipt) {
            // Ownership is asked before the receipt is moved into `received`, and during delivery,
            // since it may no longer hold when a test looks.
            side.ownedOnReceipt.push_back(social(*owner).moments().ownsReceipt(receipt));
            side.received.push_back(std::move(receipt));
            return afterGate(std::nullopt);
        };
        endpoint->synchronize = [&side](ContactMomentPort port) {
            // The port is recorded at the call itself, before the gate is waited for, so a test
            // can see a synchronisation that is still running.
            side.synchronized.push_back(std::move(port));
            return afterGate(side.syncGate);
        };
        return endpoint;
    }

    void attachMoments(transport::TransportService& device, MomentSide& side) {
        side.endpoint = endpointFor(device, side);
        side.detach = social(device).moments().attach(side.endpoint);
        // The condition is never met, so this simply gives five turns, in which the first refresh
        // can make its ports and synchronise on them.
        turnUntil([] { return false; }, 5);
    }

    // Both sides in sociable mode, contacts over the mesh, moments attached.
    void befriendSociably() {
        // Sociable mode has to be on before pairing, so that the private session made by pair()
        // has the sociable features that ports need.
        alice.sociable.attach(*service);
        bob.sociable.attach(*other.service);
        pair();
        attachMoments(*service, alice);
        attachMoments(*other.service, bob);
    }

    ContactMomentPort aliceToBob() {
        const auto port = social(*service).moments().connectedPort(alice.endpoint, bobId());
        EXPECT_TRUE(port);
        // A fatal assertion cannot be used in a function that returns a value, so a missing port
        // is recorded as a failure and an empty one returned.
        return port ? *port : ContactMomentPort{};
    }

    // Signs for Bob through an author prepared on the spot, each time under a fresh token.
    SignedMoment aliceSigns(const std::string& text) {
        const auto author = social(*service).moments().prepareAuthor(alice.endpoint, bobId(), [] { return true; });
        EXPECT_TRUE(author);
        return runTurning(author->publish(SocialProfileControl::newToken(), text, [] { return true; }));
    }

    MomentSide alice;
    MomentSide bob;
};

TEST_F(ContactMomentPortsTest, AttachingIsRefusedForAnotherOwnerAnotherSociableOrASecondEndpoint) {
    alice.sociable.attach(*service);
    // Each of these two is valid but for one field: the first has another owner id, the second a
    // sociable endpoint that is not the attached one.
    auto stranger = endpointFor(*service, alice);
    stranger->ownerId = "someone-else";
    auto foreign = endpointFor(*service, alice);
    foreign->sociable = alice.sociable.makeEndpoint();
    for (const auto& refused : {stranger, foreign}) {
        expectError<StateError>([&] { (void)social(*service).moments().attach(refused); },
                                "Moment endpoint unavailable");
    }
    // The refusals above must leave nothing attached, or this would fail. The endpoint tried next
    // is valid in itself and is refused because one is already there.
    attachMoments(*service, alice);
    expectError<StateError>([&] { (void)social(*service).moments().attach(endpointFor(*service, alice)); },
                            "Moment endpoint unavailable");
    EXPECT_TRUE(social(*service).moments().runsOn(*alice.sociable.endpoint));
}

// The attached feature's moments capture the scope of a contact's session as
// a datagram of it comes in, through the application dispatch: none while
// no moment binding runs.
TEST_F(ContactMomentPortsTest, TheMomentsCaptureNoSessionScopeWhileNoBindingRuns) {
    const transport::SessionScopeCapture capture =
        service->applicationDispatch().sessionScopes.find(transport::kMomentScope);
    // The capture is registered with the feature, so it is found even with no runtime attached; it
    // is its answer for a session that is empty.
    ASSERT_TRUE(capture);
    pair();
    const auto noise = service->meshPrivacy().meshNoise(bobId());
    ASSERT_TRUE(noise && noise->session);
    EXPECT_EQ(capture(*noise->session), std::nullopt);
}

TEST_F(ContactMomentPortsTest, AMomentFromAliceReachesBobsRuntimeStraightFromHer) {
    befriendSociably();
    // The refresh made a port for each other and synchronised on it.
    ASSERT_EQ(alice.synchronized.size(), 1U);
    EXPECT_EQ(alice.synchronized.front().contactId, bobId());
    EXPECT_TRUE(social(*service).moments().ownsPort(alice.endpoint, alice.synchronized.front()));
    ASSERT_EQ(bob.synchronized.size(), 1U);

    const SignedMoment moment = aliceSigns("By the river at noon");
    const ContactMomentPort port = aliceToBob();
    // The lifetime is passed as a function, here a fixed hour, so that it can be asked for when
    // the moment is sent.
    runTurning(port.send(moment, [] { return std::chrono::microseconds(1h); }, [] { return true; }));
    turnUntil([&] { return !bob.received.empty(); });
    ASSERT_EQ(bob.received.size(), 1U);
    // Exactly one delivery, and it was owned at the time. Comparing the bytes below shows that the
    // signed moment came through unchanged.
    EXPECT_EQ(bob.ownedOnReceipt, std::vector<bool>{true});
    EXPECT_EQ(bob.received.front().moment.bytes(), moment.bytes());
    EXPECT_EQ(bob.received.front().port.contactId, aliceId());
    EXPECT_GT(bob.received.front().remaining(), 0us);
}

TEST_F(ContactMomentPortsTest, ALifetimeAboveZeroUpToADayIsSent) {
    befriendSociably();
    const SignedMoment moment = aliceSigns("Lifetimes");
    const ContactMomentPort port = aliceToBob();
    struct Case {
        const char* name;
        std::chrono::microseconds lifetime;
        bool sent;
    };
    // The range is above zero up to and including 24 hours: a day passes, one microsecond more
    // does not, and neither do zero or -1 microsecond.
    const Case cases[] = {{"a day", std::chrono::hours(24), true},
                          {"a day and a microsecond", std::chrono::hours(24) + 1us, false},
                          {"zero", 0us, false},
                          {"negative", -1us, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared so that the loop can turn until the sending ends either way, and then look at
        // whether it failed.
        auto sending = SharedResult<void>::fromTask(
            port.send(moment, [lifetime = c.lifetime] { return lifetime; }, [] { return true; }));
        turnUntil([&] { return sending.isFinished(); });
        ASSERT_TRUE(sending.isFinished());
        if (c.sent) {
            EXPECT_FALSE(sending.isFailed());
        } else {
            expectTaskError<MomentOperationCancelled>(awaitResult(sending), MomentOperationCancelled::kMessage);
        }
    }
}

// None of the three changes concerns Bob, yet each makes the port and author for him stale.
// Whoever holds one has to ask current() again and fetch a new one after such a change.
TEST_F(ContactMomentPortsTest, MutingHidingOrBlockingMakesEveryPortAndAuthorStale) {
    befriendSociably();
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"muting", [this] { community->mutedAuthors = std::vector<std::string>{"some-author"}; }},
        {"hiding", [this] { community->hiddenContent = std::vector<std::string>{"some-content"}; }},
        {"blocking", [this] { runAdvancing(awaitResult(blacklist->add("someone-else"))); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // From the second case on, this is the port that the refresh of the case before made.
        const ContactMomentPort port = aliceToBob();
        const auto author = social(*service).moments().prepareAuthor(alice.endpoint, bobId(), [] { return true; });
        ASSERT_TRUE(author);
        // Checked just before the change, so that the staleness below can come from nothing else.
        ASSERT_TRUE(port.current());
        c.change();
        EXPECT_FALSE(port.current());
        EXPECT_FALSE(author->current());
        EXPECT_FALSE(social(*service).moments().ownsPort(alice.endpoint, port));
        EXPECT_FALSE(social(*service).moments().ownsAuthor(alice.endpoint, *author));
        // The next refresh makes a fresh port.
        const std::size_t before = alice.synchronized.size();
        social(*service).moments().refreshConnections();
        // One contact, so one fresh port and one more synchronisation.
        EXPECT_EQ(alice.synchronized.size(), before + 1);
        EXPECT_TRUE(alice.synchronized.back().current());
    }
}

TEST_F(ContactMomentPortsTest, AMomentWithoutItsDirectMeshReceiptIsRefused) {
    befriendSociably();
    const SignedMoment moment = aliceSigns("Not like this");
    // Built by hand, because receive() is called directly here and the checks made on the way in
    // are skipped.
    const ValueMap frame{{"type", std::string("moment")},
                         {"payload", Value(ValueMap{{"data", Value(moment.bytes())}})}};
    SecureSession* session = other.service->meshPrivacy().meshNoise(aliceId())->session.get();

    // Over a direct session: no scope was captured and no packet came.
    transport::PrivateDelivery direct;
    // The session is the real one with Alice, so the refusal is due to the missing scope and
    // packet, not to an unknown session.
    direct.socialSession = session;
    expectTaskError<FormatError>(social(*other.service).moments().receive(service->localProfile(), frame, direct),
                                 "Original moment receipt unavailable");

    // Relayed: the scope and packet are there, the direct ingress is not.
    transport::PrivateDelivery relayed;
    relayed.socialSession = session;
    relayed.originalMomentScope = social(*other.service).moments().captureIngress(*session);
    // A scope is given here because Bob's runtime is attached, unlike in the case above where no
    // binding runs. It has to be present for the refusal to rest on the ingress.
    ASSERT_TRUE(relayed.originalMomentScope);
    ReceivedSessionPacket packet;
    packet.session = session;
    // The packet holds the same moment in its proper frame, leaving the content no reason to be
    // refused.
    packet.frame.emplace(contactMomentFrame(moment));
    relayed.originalMomentReceipt = std::make_shared<const ReceivedSessionPacket>(packet);
    expectTaskError<FormatError>(social(*other.service).moments().receive(service->localProfile(), frame, relayed),
                                 "Original moment receipt unavailable");
    // Neither attempt may reach the runtime, even though the signature on the moment is Alice's
    // own.
    EXPECT_TRUE(bob.received.empty());
}

TEST_F(ContactMomentPortsTest, AContactWithoutSociableSessionsNeedsAnUpdate) {
    // They became contacts before sociable mode was on.
    pair();
    alice.sociable.attach(*service);
    attachMoments(*service, alice);
    // Attaching succeeds all the same; there is just no session to make a port from.
    EXPECT_TRUE(alice.synchronized.empty());
    EXPECT_FALSE(social(*service).moments().connectedPort(alice.endpoint, bobId()));
    // Looking for a connected port finds none, while preparing one fails with an error that tells
    // the user's side why.
    expectTaskError<UnsupportedError>(
        social(*service).moments().preparePort(alice.endpoint, bobId(), [] { return true; }), "Moment update required");
}

// They became contacts before either turned sociable mode on: the private
// session they paired over lacks the sociable features, and must not keep
// their moments from each other once both turned it on. The side with the
// lower alias opens the renewed session itself; the other only invites.
class ContactsBeforeSociableModeTest : public ContactMomentPortsTest,
                                       public ::testing::WithParamInterface<bool> {};

TEST_P(ContactsBeforeSociableModeTest, StillShareMomentsOnceBothTurnedItOn) {
    pair();
    // Each reaches the other over the mesh, as a contact seen there is.
    connections->cacheMapping("mesh:" + other.service->publicDiscoveryId(), bobId());
    other.connections->cacheMapping("mesh:" + service->publicDiscoveryId(), aliceId());
    // Turned on after pairing, so the existing session does not have the sociable features.
    alice.sociable.attach(*service);
    bob.sociable.attach(*other.service);
    attachMoments(*service, alice);
    attachMoments(*other.service, bob);

    // True makes the device with the lower alias the author. Both ways are run because the two
    // sides renew the session differently.
    const bool lowerPublishes = GetParam();
    transport::TransportService& author = lowerPublishes ? lower() : higher();
    // Compared by address, since lower() and higher() may be either device; the sides below follow
    // the same choice, so that each service keeps its own records.
    transport::TransportService& reader = &author == service.get() ? *other.service : *service;
    MomentSide& authorSide = &author == service.get() ? alice : bob;
    MomentSide& readerSide = &author == service.get() ? bob : alice;
    const std::string readerId = reader.localProfile().id;

    const auto port =
        runTurning(social(author).moments().preparePort(authorSide.endpoint, readerId, [] { return true; }));
    ASSERT_TRUE(port);
    EXPECT_EQ(port->contactId, readerId);
    // Prepared after the port, once there is a sociable session to the reader.
    const auto writer = social(author).moments().prepareAuthor(authorSide.endpoint, readerId, [] { return true; });
    ASSERT_TRUE(writer);
    const SignedMoment moment =
        runTurning(writer->publish(SocialProfileControl::newToken(), "First light on the ridge", [] { return true; }));
    runTurning(port->send(moment, [] { return std::chrono::microseconds(1h); }, [] { return true; }));
    turnUntil([&] { return !readerSide.received.empty(); });
    ASSERT_EQ(readerSide.received.size(), 1U);
    EXPECT_EQ(readerSide.ownedOnReceipt, std::vector<bool>{true});
    EXPECT_EQ(readerSide.received.front().moment.bytes(), moment.bytes());
    // The reader got its own port back over the renewed session.
    EXPECT_TRUE(social(reader).moments().connectedPort(readerSide.endpoint, author.localProfile().id));
}

INSTANTIATE_TEST_SUITE_P(EitherSidePublishes, ContactsBeforeSociableModeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // Names each run after the side that publishes, so a failure tells
                             // which way round it was.
                             return std::string(info.param ? "TheLowerAlias" : "TheHigherAlias");
                         });

TEST_F(ContactMomentPortsTest, DetachingWaitsForARunningSynchronisation) {
    alice.sociable.attach(*service);
    bob.sociable.attach(*other.service);
    pair();
    const SharedResult<void> gate;
    // Set before attaching, because the synchronise hook reads the gate when it is called and the
    // first call comes during the attach.
    alice.syncGate = gate;
    attachMoments(*service, alice);
    ASSERT_EQ(alice.synchronized.size(), 1U);
    // Kept from before the detach, as the feature gives no binding once that is done and the last
    // check needs it.
    const auto binding = social(*service).moments().binding();
    auto detaching = SharedResult<void>::fromTask(alice.detach());
    // Cleared so that TearDown does not detach a second time.
    alice.detach = nullptr;
    turnUntil([] { return false; }, 10);
    // Ten turns are not enough while the gate is open, as detaching waits for the synchronisation
    // it found running.
    EXPECT_FALSE(detaching.isFinished());
    // Closing takes effect at once, though: the binding is closed and its port stale while the
    // detach still waits, so no new work starts on them.
    EXPECT_TRUE(binding->closed());
    EXPECT_FALSE(alice.synchronized.front().current());
    gate.complete();
    turnUntil([&] { return detaching.isFinished(); });
    EXPECT_TRUE(detaching.isFinished());
    EXPECT_FALSE(social(*service).moments().binding());
    EXPECT_FALSE(social(*service).moments().connectedPort(alice.endpoint, bobId()));
    // Work offered to a closed binding is refused as cancelled, even by a caller that still holds
    // it.
    expectTaskError<MomentOperationCancelled>(
        binding->run<void>([] { return afterGate(std::nullopt); }), MomentOperationCancelled::kMessage);
}

}  // namespace
}  // namespace ulvox::test
