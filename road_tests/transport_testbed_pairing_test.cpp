// Pairing on the bed between strangers: A and B, out of radio range of each
// other and with their LAN cut, reach each other only through C over the
// Bluetooth mesh. A asks for B; both see the same code and accept; each
// becomes the other's contact and texts flow in the promoted session. The
// consent the pairing gave lapses after 24 hours of silence and a renewal
// restores it; a reset on A leaves no trace of B there, and what B sends
// next is not accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// A screen is attached and in the foreground on every bed device: consent
// renewals are gestures made on it.
class TransportTestbedPairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.addDevices({"A", "B", "C"});
        bed.setInRange("A", "B", false);
        bed.setLanCut("A", "B", true);
        recordTexts(a(), atA);
        recordTexts(b(), atB);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    std::string aId() { return a().identity().id(); }
    std::string bId() { return b().identity().id(); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }

    // Records the texts the device's messaging receives, as "sender:text".
    static void recordTexts(TestbedDevice& device, std::vector<std::string>& texts) {
        recordBedTexts(device, texts);
    }

    // Sends a text from one device to the other and waits for its end.
    void send(TestbedDevice& from, const std::string& to, const std::string& text) {
        sendBedText(bed, from, to, text);
    }

    bool promoted(TestbedDevice& device, const std::string& contactId) {
        const auto* record = device.transport().meshPrivacy().meshNoise(contactId);
        return record != nullptr && record->session && record->session->state() == SessionState::connected;
    }

    // Answers the first request B shows, once it shows.
    void acceptOnB() {
        ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty(); })) << "B shows no request";
        auto accepting = SharedResult<void>::fromTask(shown(b()).front()->accept());
        ASSERT_TRUE(bed.advanceUntil([&] { return accepting.isFinished(); }));
        accepting.value();
    }

    // A finds B through C and asks for it; both show the same code, A's
    // request accepted by its asking, B's by its user; both promote.
    void pair() {
        const std::string bAlias = b().transport().publicDiscoveryId();
        ASSERT_TRUE(bed.advanceUntil([&] {
            return a().transport().mesh().routes().peers().find(bAlias) != nullptr &&
                   a().transport().canRequestPeer(bAlias);
        })) << "A never saw B's alias through C";
        // B records A as a contact only while it has a route to A's alias,
        // so it has to have heard A's presence through C as well.
        const std::string aAlias = a().transport().publicDiscoveryId();
        ASSERT_TRUE(bed.advanceUntil([&] { return b().transport().mesh().hasRoute(aAlias); }))
            << "B never saw A's alias through C";
        EXPECT_TRUE(a().transport().mesh().directLinkIds(bAlias).empty()) << "A and B have no link of their own";

        auto asking = SharedResult<void>::fromTask(a().transport().requestPeer(bAlias));
        ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty() && !shown(a()).empty(); }))
            << "the request never showed on both";
        ASSERT_EQ(shown(a()).size(), 1u);
        ASSERT_EQ(shown(b()).size(), 1u);
        EXPECT_EQ(shown(a()).front()->code(), shown(b()).front()->code());
        EXPECT_EQ(shown(a()).front()->code().size(), 6u);
        EXPECT_TRUE(shown(a()).front()->fields().outgoing);
        EXPECT_FALSE(shown(b()).front()->fields().outgoing);
        EXPECT_TRUE(shown(b()).front()->fields().anonymous);
        ASSERT_NO_FATAL_FAILURE(acceptOnB());
        ASSERT_TRUE(bed.advanceUntil([&] { return promoted(a(), bId()) && promoted(b(), aId()); }))
            << "the pairing was not promoted on both";
        ASSERT_TRUE(bed.advanceUntil([&] { return asking.isFinished(); }));
        ASSERT_TRUE(bed.advanceUntil([&] { return shown(a()).empty() && shown(b()).empty(); }));
    }

    TransportTestbed bed;
    std::vector<std::string> atA;
    std::vector<std::string> atB;
};

TEST_F(TransportTestbedPairingTest, StrangersPairThroughARelayBecomeContactsAndTalkInThePromotedSession) {
    ASSERT_FALSE(a().transport().contactBook().hasKnownIdentity(bId()));
    ASSERT_NO_FATAL_FAILURE(pair());
    for (auto [self, other] : {std::pair{&a(), bId()}, std::pair{&b(), aId()}}) {
        const ContactBook& book = self->transport().contactBook();
        EXPECT_TRUE(book.hasKnownIdentity(other)) << self->name();
        EXPECT_TRUE(book.hasConversationConsent(other)) << self->name();
        EXPECT_FALSE(book.hasVerifiedIdentity(other)) << self->name() << ": no code was compared";
        // The acceptance was the user's consent gesture: the contact record
        // keeps it, so recognition (and consent after a restart) holds for
        // the day.
        EXPECT_TRUE(self->transport().discoveryIdentity().allowsRecognition(other)) << self->name();
        // The pairing learnt the contact's group features from its hello,
        // as the bed seeds them for its seeded contacts.
        const ContactState& state = self->transport().contactState();
        EXPECT_EQ(state.groupCapabilities.value(), (std::map<std::string, bool>{{other, true}})) << self->name();
        EXPECT_EQ(state.groupMediaCapabilities.value(), (std::map<std::string, bool>{{other, true}})) << self->name();
    }

    const auto sealedBefore = a().transport().meshSealedPacketCount();
    send(a(), bId(), "hello B");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    send(b(), aId(), "hello A");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atA.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId() + ":hello B"});
    EXPECT_EQ(atA, std::vector<std::string>{bId() + ":hello A"});
    EXPECT_EQ(a().transport().meshSealedPacketCount(), sealedBefore) << "the texts went in the session, not sealed";
}

// A's consent ends a day after the pairing's gesture, as A sends nothing
// in between. Nothing of the lapse needs the devices running through that
// day (a day of ticks of three devices takes many minutes), so they are off
// for most of it and come back ten minutes before the deadline, finding
// their contacts, deadlines and alias bindings as stored. B then asks for A
// and speaks first: that opens the session the lapse closes (A, still
// recognizing B, consents by itself, which leaves its deadline as it was)
// and lengthens only B's consent. After the lapse A renews; B, still
// recognizing A, consents by itself, and texts flow again.
TEST_F(TransportTestbedPairingTest, ConsentLapsesADayAfterTheGestureAndARenewalRestoresIt) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const ProtocolTime deadline = a().transport().contactState().consentDeadlines.at(bId());
    const auto offFor = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - a().transport().now()) - 10min;
    bed.shutdownAll();
    bed.timers().advance(offFor);
    for (TestbedDevice* device : bed.devices()) bed.restart(*device);
    recordTexts(a(), atA);
    recordTexts(b(), atB);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    ASSERT_TRUE(a().transport().contactBook().hasConversationConsent(bId())) << "the consent ended too early";

    ASSERT_TRUE(bed.advanceUntil([&] { return b().transport().canRequestPeer(aId()); }, 5min))
        << "B found no way back to A";
    auto asking = SharedResult<void>::fromTask(b().transport().requestPeer(aId()));
    ASSERT_TRUE(bed.advanceUntil([&] { return asking.isFinished() && promoted(a(), bId()) && promoted(b(), aId()); }))
        << "B's request opened no session";
    EXPECT_TRUE(shown(a()).empty()) << "A recognized B and asked its user nothing";
    EXPECT_FALSE(a().transport().conversationResumed(bId())) << "A's consent was automatic, no renewal";
    send(b(), aId(), "still there?");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atA.empty(); }));
    EXPECT_EQ(atA, std::vector<std::string>{bId() + ":still there?"});
    const auto session = a().transport().meshPrivacy().meshNoise(bId())->session;

    bed.advance(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - a().transport().now()) + 20s, 1s);
    EXPECT_FALSE(a().transport().contactBook().hasConversationConsent(bId()));
    EXPECT_TRUE(b().transport().contactBook().hasConversationConsent(aId())) << "B's text lengthened B's consent";
    EXPECT_TRUE(a().transport().needsConversationResumption(bId()));
    EXPECT_FALSE(promoted(a(), bId()));
    EXPECT_EQ(session->closeReason().value_or("(open)"), transport::kConversationConsentExpired);

    std::optional<ConversationRenewal> renewal;
    ASSERT_TRUE(bed.advanceUntil([&] {
        renewal = a().transport().pairing().consent().captureConversationRenewal(bId());
        return renewal.has_value();
    })) << "A found no peer to renew the conversation with";
    auto renewing = SharedResult<bool>::fromTask((*renewal)([] { return true; }));
    ASSERT_TRUE(bed.advanceUntil([&] {
        return renewing.isFinished() && a().transport().contactBook().hasConversationConsent(bId()) &&
               promoted(a(), bId());
    })) << "the renewal did not restore consent";
    EXPECT_TRUE(renewing.value());
    EXPECT_TRUE(shown(b()).empty()) << "B recognized A and asked its user nothing";
    // The conversation screen shows the resumption on the side that renewed
    // it with its gesture; B's consent was automatic.
    EXPECT_TRUE(a().transport().conversationResumed(bId()));
    EXPECT_FALSE(b().transport().conversationResumed(aId()));
    // A renewal runs once.
    EXPECT_FALSE(bed.run((*renewal)([] { return true; })));

    send(a(), bId(), "here again");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId() + ":here again"});

    // The mark goes with the session it was made on.
    auto closing = a().transport().meshPrivacy().meshNoise(bId())->session->close("Test over");
    ASSERT_TRUE(bed.advanceUntil([&] { return closing.isFinished(); }));
    EXPECT_FALSE(a().transport().conversationResumed(bId()));
}

TEST_F(TransportTestbedPairingTest, AResetOnALeavesNoTraceOfBAndRefusesWhatBSendsNext) {
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto session = a().transport().meshPrivacy().meshNoise(bId())->session;
    auto resetting = SharedResult<void>::fromTask(a().transport().resetPairing(bId()));
    ASSERT_TRUE(bed.advanceUntil([&] { return resetting.isFinished(); }));
    resetting.value();

    transport::TransportService& onA = a().transport();
    EXPECT_EQ(session->closeReason().value_or("(open)"), kPairingRevoked);
    EXPECT_EQ(onA.meshPrivacy().meshNoise(bId()), nullptr);
    EXPECT_FALSE(onA.contactBook().hasKnownIdentity(bId()));
    EXPECT_FALSE(onA.contactBook().hasConversationConsent(bId()));
    EXPECT_FALSE(onA.contactState().consentDeadlines.contains(bId()));
    EXPECT_FALSE(onA.meshPairing().pairedAliases.contains(bId()));
    for (const PeerProfile& contact : onA.discoveryIdentity().knownContacts()) EXPECT_NE(contact.id, bId());
    EXPECT_FALSE(onA.discoveryIdentity().contactKeys().contains(bId()));
    EXPECT_FALSE(onA.isSecureReady(bId()));

    // B was not told: its end still stands until used.
    try {
        send(b(), aId(), "still there?");
    } catch (const std::exception&) {
        // Refused on the way out is as good as refused on arrival.
    }
    bed.advance(10s);
    EXPECT_TRUE(atA.empty());
}

}  // namespace
}  // namespace ulvox
