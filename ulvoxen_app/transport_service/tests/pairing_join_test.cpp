// Pairing end to end on two services joined over the mesh: a request made
// with requestPeer reaches the other device as a request shown to its user,
// accepting it makes both contacts who can talk, the refusals leave what
// they should behind, and a reset closes the promoted session on both sides.
// Each case runs once with the asking device sorting first (it starts the
// pairing) and once sorting last (it invites, and the other starts).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/testing/two_device_pairing_fixture.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"

namespace ulvox::test {
namespace {

class PairingJoinTest : public TwoDevicePairingFixture, public ::testing::WithParamInterface<bool> {
protected:
    // A asks; the parameter says whether A sorts first and so starts.
    transport::TransportService& asking() {
        const bool serviceFirst = service->publicDiscoveryId() < other.service->publicDiscoveryId();
        return serviceFirst == GetParam() ? *service : *other.service;
    }
    transport::TransportService& asked() { return &asking() == service.get() ? *other.service : *service; }

    static PairingRequests& requests(transport::TransportService& device) { return device.pairing().requests(); }
    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(transport::TransportService& device) {
        return requests(device).connectionRequests.value();
    }
    static std::string contactId(transport::TransportService& device) { return device.localProfile().id; }

    // Both devices run on virtual time of their own.
    void turn(int rounds = 1) {
        for (int i = 0; i < rounds; ++i) {
            advance(std::chrono::milliseconds(100));
            other.advance(std::chrono::milliseconds(100));
        }
    }
    template <typename Done>
    bool turnUntil(Done done, int rounds = 150) {
        for (int i = 0; i < rounds && !done(); ++i) turn();
        settle();
        return done();
    }

    // A asks for B; answers B's request once it shows.
    std::shared_ptr<PeerConnectionRequest> requestFromAsking() {
        const std::string target = asked().publicProfile().id;
        EXPECT_TRUE(asking().canRequestPeer(target));
        runAdvancing(asking().requestPeer(target));
        EXPECT_TRUE(turnUntil([this] { return !shown(asked()).empty(); }));
        const auto incoming = shown(asked());
        if (incoming.size() != 1U) return nullptr;
        return incoming.front();
    }

    bool noPairingLeft(transport::TransportService& device) {
        return device.meshPairing().pairingSessions.empty() && shown(device).empty() &&
               requests(device).awaitedInvites.empty() && requests(device).outgoingRequests.empty() &&
               device.meshPairing().pairingTimers.empty();
    }

    void pair() {
        const auto incoming = requestFromAsking();
        ASSERT_TRUE(incoming);
        // The asking side shows the same code, accepted already by its user.
        ASSERT_TRUE(turnUntil([this] { return !shown(asking()).empty(); }));
        ASSERT_EQ(shown(asking()).size(), 1U);
        EXPECT_EQ(shown(asking()).front()->code(), incoming->code());
        EXPECT_TRUE(shown(asking()).front()->fields().outgoing);
        EXPECT_FALSE(incoming->fields().outgoing);
        runAdvancing(incoming->accept());
        ASSERT_TRUE(turnUntil([this] {
            return asking().meshPrivacy().meshNoise(contactId(asked())) != nullptr &&
                   asked().meshPrivacy().meshNoise(contactId(asking())) != nullptr;
        }));
    }

    // The asked device refuses the request with `action`: the pairing ends on
    // both sides with all its state, and nobody became a contact.
    void refuse(QCoro::Task<void> (PeerConnectionRequest::*action)()) {
        const auto incoming = requestFromAsking();
        ASSERT_TRUE(incoming);
        runAdvancing(((*incoming).*action)());
        ASSERT_TRUE(turnUntil([this] { return noPairingLeft(asking()) && noPairingLeft(asked()); }));
        EXPECT_FALSE(asked().contactBook().hasConversationConsent(contactId(asking())));
        EXPECT_FALSE(asking().contactBook().hasConversationConsent(contactId(asked())));
        EXPECT_EQ(asked().meshNoiseSessions(), 0U);
        EXPECT_EQ(asking().meshNoiseSessions(), 0U);
    }
};

TEST_P(PairingJoinTest, ARequestReachesThePeerAndAcceptingMakesContactsWhoTalk) {
    pair();
    EXPECT_TRUE(asking().contactBook().hasConversationConsent(contactId(asked())));
    EXPECT_TRUE(asked().contactBook().hasConversationConsent(contactId(asking())));
    // The pairing is over on both sides, with every piece of its state.
    EXPECT_TRUE(noPairingLeft(asking()));
    EXPECT_TRUE(noPairingLeft(asked()));
    EXPECT_FALSE(asking().pairingInProgress());
    EXPECT_FALSE(asked().pairingInProgress());

    std::vector<std::string> received;
    asked().applicationDispatch().features.receiveMessage = [&received](std::string peer, ValueMap,
                                                                        std::function<void()>) -> QCoro::Task<void> {
        received.push_back(peer);
        co_return;
    };
    runAdvancing(asking().sendEnvelope(contactId(asked()), R"({"type":"text","payload":{"text":"hi"}})",
                                       transport::EnvelopeSendOptions{}));
    ASSERT_TRUE(turnUntil([&received] { return !received.empty(); }));
    EXPECT_EQ(received, std::vector<std::string>{contactId(asking())});
}

TEST_P(PairingJoinTest, RejectingDeclinesOnBothSidesAndSuppressesTheAskingPeer) {
    refuse(&PeerConnectionRequest::reject);
    // The declined peer's announced profile is not offered again on its own.
    EXPECT_TRUE(asked().contactState().suppressedPeers.contains(asking().publicProfile().id));
}

// A stranger has no contact id to blacklist or reset: blocking and resetting
// its request decline it and leave nothing else.
TEST_P(PairingJoinTest, BlockingAStrangersRequestOnlyDeclinesIt) {
    refuse(&PeerConnectionRequest::block);
    EXPECT_FALSE(asked().contactBook().blocked(contactId(asking())));
    EXPECT_FALSE(asked().contactBook().blocked(asking().publicProfile().id));
    EXPECT_FALSE(asked().contactState().suppressedPeers.contains(asking().publicProfile().id));
}

TEST_P(PairingJoinTest, ResettingAStrangersRequestOnlyDeclinesIt) {
    refuse(&PeerConnectionRequest::reset);
    EXPECT_FALSE(asked().contactState().suppressedPeers.contains(asking().publicProfile().id));
}

// A reset closes the asking side's promoted session at once; the other side
// is not told, but what it sends over its end is no longer accepted.
TEST_P(PairingJoinTest, ResettingAContactClosesThePromotedSessionAndRefusesItsTexts) {
    pair();
    const auto session = asking().meshPrivacy().meshNoise(contactId(asked()))->session;
    runAdvancing(asking().resetPairing(contactId(asked())));
    EXPECT_EQ(session->state(), SessionState::closed);
    EXPECT_EQ(session->closeReason(), std::optional<std::string>(kPairingRevoked));
    EXPECT_EQ(asking().meshPrivacy().meshNoise(contactId(asked())), nullptr);
    EXPECT_FALSE(asking().contactBook().hasConversationConsent(contactId(asked())));
    EXPECT_FALSE(asking().meshPairing().pairedAliases.contains(contactId(asked())));

    std::vector<std::string> received;
    asking().applicationDispatch().features.receiveMessage = [&received](std::string peer, ValueMap,
                                                                         std::function<void()>) -> QCoro::Task<void> {
        received.push_back(peer);
        co_return;
    };
    try {
        runAdvancing(asked().sendEnvelope(contactId(asking()), R"({"type":"text","payload":{"text":"still?"}})",
                                          transport::EnvelopeSendOptions{}));
    } catch (const std::exception&) {
        // Refused on the way out is as good as refused on arrival.
    }
    turn(50);
    settle();
    EXPECT_TRUE(received.empty());
}

INSTANTIATE_TEST_SUITE_P(AskingSide, PairingJoinTest, ::testing::Bool(), [](const auto& param) {
    return param.param ? std::string("AskerStarts") : std::string("AskerInvites");
});

}  // namespace
}  // namespace ulvox::test
