// Why a mesh pairing closes: each check of the promotion, met at the state
// it guards, closes the pairing session with its own reason and promotes
// nothing. The peer is played by a session of the test over an in-memory
// link; its states reach the service's promotion as the exchange hands
// them on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_promotion.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"

namespace ulvox::test {
namespace {

using transport::MeshPairingAttempt;

// Only the promotion is under test: a case builds an attempt by hand, hands a session state
// straight to handleState and reads the reason the local session closed with. The members the
// table lambdas use are public, because a lambda written in a test body reaches the fixture
// through a base reference, which protected access would refuse.
class MeshPairingCloseReasonTest : public TransportServiceFixture {
public:
    // The cases' preparations reach these.
    using TransportServiceFixture::befriend;
    using TransportServiceFixture::service;

protected:
    void SetUp() override {
        build();
        initialize();
        login->username = QStringLiteral("Alice");
    }
    // The order matters: first the service's map and the fixture lose their pointers to the
    // sessions, then the service closes, and only then are the played pairings with their links
    // dropped. Clearing `played` earlier would leave a promoted session writing to a link that is
    // gone.
    void TearDown() override {
        service->meshPairing().pairingSessions.clear();
        attempt.reset();
        local.reset();
        remote.reset();
        // The service may hold a promoted session, which writes to its link
        // until closed.
        closeService();
        played.clear();
        TransportServiceFixture::TearDown();
    }

    // Both sessions ready for consent, the local one as the pairing with
    // Bob's alias that this device started.
    void readyForConsent() {
        auto [first, second] = InMemoryFrameLink::createPair();
        // The pairing lives on the heap, so this reference and the links the sessions refer to
        // stay put when a later case makes the vector grow.
        auto& pair = *played.emplace_back(std::make_unique<Played>());
        pair.localLink = std::move(first);
        pair.remoteLink = std::move(second);
        const auto clock = [this] { return service->now(); };
        pair.local = std::make_shared<SecureSession>(timers, clock, *pair.localLink, alice.device, true,
                                                     alice.privateProfile, alice.discovery, alice.publicProfile);
        pair.remote = std::make_shared<SecureSession>(timers, clock, *pair.remoteLink, bob.device, false,
                                                      bob.privateProfile, bob.discovery, bob.publicProfile);
        local = pair.local;
        remote = pair.remote;
        // Both ends have to be started before settling, since neither can finish the handshake
        // without the other's frames.
        run(local->start());
        run(remote->start());
        settle();
        ASSERT_EQ(local->state(), SessionState::pairing);

        attempt = std::make_shared<MeshPairingAttempt>();
        attempt->alias = bob.publicProfile.id;
        attempt->peer.profile = bob.publicProfile;
        attempt->sessionId = MeshPairing::newSessionId();
        attempt->initiator = true;
        attempt->discovery = service->discoveryIdentity().keyring().current();
        // The attempt needs an input, but the played session talks over its in-memory link, so
        // whatever is sent through this one is dropped.
        attempt->input = std::make_shared<transport::MeshPairingLink>([](Bytes) -> QCoro::Task<void> { co_return; });
        attempt->session = local;
        // Entered by hand, because these cases never go through beginMeshPairing. The entry stays
        // under Bob's alias even when a case renames the attempt afterwards.
        service->meshPairing().pairingSessions[attempt->alias] = local;
    }

    // Both consented: connected, automatically or by the users.
    void connected(bool localAutomatic, bool remoteAutomatic) {
        readyForConsent();
        // Each side consents for itself, and the flag says whether a user or the device did so.
        // The promotion judges the two kinds differently, which is why a case chooses both flags.
        run(local->consent(localAutomatic));
        run(remote->consent(remoteAutomatic));
        settle();
        ASSERT_EQ(local->state(), SessionState::connected);
    }

    // What the pairing takes at its start.
    void captureGenerations() {
        // Has to run before a case's preparation: a generation raised afterwards then differs from
        // what the attempt holds, which is how a reset during the pairing is noticed.
        attempt->contactGenerations = service->contactState().contactGenerations;
        attempt->verificationGenerations = service->contactState().verificationGenerations;
    }

    void hand(SessionState state) { runAdvancing(service->meshPairing().handleState(attempt, state)); }

    // A session that was never closed reads as "(open)", so a case whose check did not fire fails
    // with a readable text.
    std::string closeReason() const { return local->closeReason().value_or("(open)"); }

public:
    const std::string& bobId() const { return bob.privateProfile.id; }

    // Every played pairing, kept until the service is gone: a session
    // holds its link by reference.
    struct Played {
        // The sessions go before the links they refer to. Reverse destruction of the members would
        // give the same result only as long as the links stay declared first.
        ~Played() {
            local.reset();
            remote.reset();
        }
        std::shared_ptr<FrameLink> localLink;
        std::shared_ptr<FrameLink> remoteLink;
        std::shared_ptr<SecureSession> local;
        std::shared_ptr<SecureSession> remote;
    };

    TestDevice alice{"Alice"};
    TestDevice bob{"Bob"};
    std::vector<std::unique_ptr<Played>> played;
    // These point into the newest played pairing; a further readyForConsent moves them on, while
    // earlier pairings stay in `played`.
    std::shared_ptr<SecureSession> local;
    std::shared_ptr<SecureSession> remote;
    std::shared_ptr<MeshPairingAttempt> attempt;
};

TEST_F(MeshPairingCloseReasonTest, ReadyForConsentClosesAPeerUnderAnotherAliasOrAVerificationWithoutConsent) {
    struct Case {
        const char* name;
        std::function<void(MeshPairingCloseReasonTest&)> prepare;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"the hello names another alias than the pairing's",
         [](MeshPairingCloseReasonTest& test) { test.attempt->alias = MeshIdentity::create().id(); },
         transport::kAliasChanged},
        {"a verification of somebody who is no contact",
         [](MeshPairingCloseReasonTest& test) { test.attempt->verificationOnly = true; },
         transport::kConsentUnavailable},
    };
    for (const Case& testCase : cases) {
        readyForConsent();
        // Runs after readyForConsent, which builds a new attempt and would overwrite the change.
        testCase.prepare(*this);
        hand(SessionState::pairing);
        EXPECT_EQ(closeReason(), testCase.reason) << testCase.name;
        // No request may have reached the user either: the check has to come before anything is
        // shown.
        EXPECT_TRUE(service->pairing().requests().connectionRequests.value().empty()) << testCase.name;
        service->meshPairing().pairingSessions.clear();
    }
}

TEST_F(MeshPairingCloseReasonTest, ConnectedClosesWhatMayNoLongerBecomeAContact) {
    struct Case {
        const char* name;
        bool localAutomatic;
        bool remoteAutomatic;
        // Runs once the pairing captured its generations.
        std::function<void(MeshPairingCloseReasonTest&)> prepare;
        const char* reason;
    };
    const auto none = [](MeshPairingCloseReasonTest&) {};
    // The order carries state, as all cases share one service. The automatic case without
    // recognition comes before the one that befriends Bob, while his alias is still unknown to
    // this device.
    const std::vector<Case> cases{
        {"the conversation offer it carried was retired", false, false,
         [](MeshPairingCloseReasonTest& test) {
             test.attempt->offer = std::make_shared<const PairingConversationOffer>(
                 PairingConversationOffer{[] { return true; }, "fingerprint", test.bobId()});
         },
         transport::kOriginalOfferRetired},
        {"the in-person window closed", false, false,
         [](MeshPairingCloseReasonTest& test) { test.attempt->inPerson = true; },
         transport::kMeshInPersonAdditionEnded},
        {"both automatic, the hello no longer recognized", true, true, none,
         transport::kRecognizedIdentityChangedOnPairing},
        {"consented automatically, the contact's consent lapsed", true, false,
         [](MeshPairingCloseReasonTest& test) {
             // Befriending grants the consent as well; erasing the deadline takes back the consent
             // alone, so Bob stays a known contact whose conversation lapsed.
             test.befriend(test.bob.publicProfile, test.bob.privateProfile);
             test.service->contactState().consentDeadlines.erase(test.bobId());
         },
         transport::kConversationConsentExpired},
        {"the 257th private mesh session", false, false,
         [](MeshPairingCloseReasonTest& test) {
             // Indexes 0 to 255 make 256 stored sessions, so Bob's would be number 257. Their
             // pointers are null because only the number of records counts here.
             for (int i = 0; i < 256; ++i) {
                 test.service->meshPrivacy().setMeshNoise("contact-" + std::to_string(i), {nullptr, nullptr, "t"},
                                                          test.service->now());
             }
         },
         transport::kPairingCapacityReached},
        // Last: a raised generation stays raised.
        {"the contact was reset while connecting", false, false,
         [](MeshPairingCloseReasonTest& test) {
             (void)test.service->contactState().raiseContactGeneration(test.bobId());
         },
         transport::kMeshPairingRevoked},
    };
    for (const Case& testCase : cases) {
        connected(testCase.localAutomatic, testCase.remoteAutomatic);
        captureGenerations();
        testCase.prepare(*this);
        hand(SessionState::connected);
        EXPECT_EQ(closeReason(), testCase.reason) << testCase.name;
        // Closing is not enough: no record may be left under Bob's id, or messages could be routed
        // to a closed session.
        EXPECT_EQ(service->meshPrivacy().meshNoise(bobId()), nullptr) << testCase.name;
        // Empties the store after the capacity case, so that the reset case after it is not
        // refused for lack of room. In the other cases there is nothing to take.
        for (int i = 0; i < 256; ++i) (void)service->meshPrivacy().takeMeshNoise("contact-" + std::to_string(i));
        service->meshPairing().pairingSessions.clear();
    }
}

TEST_F(MeshPairingCloseReasonTest, APromotedPairingReplacesTheContactsSessionWhichClosesAsFresh) {
    DatagramSessionPair old(timers, [this] { return service->now(); });
    // Stored under the id the promotion will use for Bob, so the new session meets an occupied
    // place.
    service->meshPrivacy().setMeshNoise(bob.privateProfile.id, old.record(), service->now());
    connected(false, false);
    captureGenerations();
    hand(SessionState::connected);
    EXPECT_EQ(old.local->closeReason().value_or("(open)"), transport::kFreshNoiseSession);
    const auto* record = service->meshPrivacy().meshNoise(bobId());
    ASSERT_NE(record, nullptr);
    // The very session that paired becomes the private session, with no second handshake, and the
    // record's token is the pairing's session id.
    EXPECT_EQ(record->session, local);
    EXPECT_EQ(record->token, attempt->sessionId);
    EXPECT_EQ(local->state(), SessionState::connected);
    EXPECT_TRUE(service->contactBook().hasConversationConsent(bobId()));
}

}  // namespace
}  // namespace ulvox::test
