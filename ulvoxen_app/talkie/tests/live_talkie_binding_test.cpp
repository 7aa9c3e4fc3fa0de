// The live talkie as the composition attaches it to a transport service,
// with a contact reached through the mesh: the feature registration holds
// it, the grant rule of the private path, no port without its sessions
// (none after shutdown either), and the Bluetooth talkie frames it refuses.
#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

const std::string kListener = "ListenerListenerListener";
const std::string kBurst = "BurstBurstBurstBurstBurs";

class LiveTalkieBindingTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        EXPECT_EQ(transport::liveTalkieOf(*service), nullptr) << "nothing registered yet";
        talkie = &transport::attachLiveTalkie(*service);
        service->onInit();
    }

    transport::TransportLiveTalkie* talkie = nullptr;
};

TEST_F(LiveTalkieBindingTest, TheGrantRuleOfThePrivatePath) {
    TalkieBleSignalFields turn;
    turn.listener = kListener;
    turn.burst = kBurst;
    TalkieBleSignalFields granted = turn;
    granted.groupGrant = TalkieGroupGrant("speaker", {{"member", kListener}});
    EXPECT_TRUE(transport::TransportLiveTalkie::validPrivateGrant(TalkieBleSignal(TalkieBleMethod::grant, turn)));
    EXPECT_TRUE(transport::TransportLiveTalkie::validPrivateGrant(TalkieBleSignal(TalkieBleMethod::request, turn)));
    EXPECT_FALSE(transport::TransportLiveTalkie::validPrivateGrant(TalkieBleSignal(TalkieBleMethod::release, turn)));
    EXPECT_FALSE(
        transport::TransportLiveTalkie::validPrivateGrant(TalkieBleSignal(TalkieBleMethod::grant, granted)));
}

TEST_F(LiveTalkieBindingTest, LivePortsNeedTheirSessions) {
    EXPECT_EQ(transport::liveTalkieOf(*service), talkie);
    EXPECT_FALSE(talkie->privateBleTalkie(bobId()));
    EXPECT_FALSE(talkie->privateTalkieLive(bobId()));
    runAdvancing(awaitResult(service->shutdown()));
    EXPECT_FALSE(talkie->privateTalkieLive(bobId()));
}

TEST_F(LiveTalkieBindingTest, BluetoothTalkieFramesThatDoNotQualifyAreRefused) {
    const PeerProfile bobProfile = bob.peer.profile();
    const Bytes wire = TalkieBleSignal(TalkieBleMethod::probe).toWire();
    const ValueMap frame{{Value("type"), Value("talkieBle")}, {Value("payload"), Value(wire)}};
    // Without the contact's mesh private session, or relayed (no direct
    // ingress), or unparsable: refused, never published.
    transport::PrivateDelivery none;
    EXPECT_THROW((void)runAdvancing(talkie->receiveBleTalkie(bobProfile, frame, none)), MessageAdmissionCancelled);
    DatagramSessionPair pair(timers, clockFunction());
    holdMeshSession(pair);
    transport::PrivateDelivery relayed;
    relayed.socialSession = pair.local.get();
    EXPECT_THROW((void)runAdvancing(talkie->receiveBleTalkie(bobProfile, frame, relayed)), MessageAdmissionCancelled);
    const ValueMap garbage{{Value("type"), Value("talkieBle")}, {Value("payload"), Value(Bytes{0xff})}};
    EXPECT_THROW((void)runAdvancing(talkie->receiveBleTalkie(bobProfile, garbage, relayed)), MessageAdmissionCancelled);
}

}  // namespace
}  // namespace ulvox::test
