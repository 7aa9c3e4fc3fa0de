// The baby monitor's signalling as the composition attaches it to a
// transport service, on one device with a contact reached through the mesh:
// its registration, the control and output ports (purposes, latching, what
// reaches which stream, hostile frames) and the end of every port at
// shutdown.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

// Here the name stands for a session id, unlike the contact identity of the same name in the
// pair's header. It has to pass the signal's own id check.
const std::string kMonitorId = "MonitorMonitorMonitorMon";
// A second well-formed id. It serves as another monitor's id and also as the activity and
// challenge values, so a refusal never comes from a malformed id.
const std::string kOtherId = "OtherOtherOtherOtherOthe";
const std::string kCandidate = "candidate:1 1 udp 2122260223 192.168.1.20 50000 typ host";

BabyMonitorSignal join(const std::string& monitor = kMonitorId) {
    return BabyMonitorSignal(BabyMonitorMethod::join, 0, monitor);
}

// The output signal of these tests: its monitor id is right, so a control port can refuse it only
// for its method.
BabyMonitorSignal returnVoiceStop() {
    BabyMonitorSignalFields fields;
    fields.activity = kOtherId;
    return BabyMonitorSignal(BabyMonitorMethod::returnVoiceStop, 0, kMonitorId, fields);
}

BabyMonitorSignal heartbeat() {
    BabyMonitorSignalFields fields;
    fields.challenge = kOtherId;
    fields.reply = false;
    fields.state = std::int64_t{50};
    return BabyMonitorSignal(BabyMonitorMethod::heartbeat, 1, kMonitorId, fields);
}

// Takes any value rather than a signal, so that broken payloads can be wrapped in the same
// envelope as good ones.
ValueMap monitorMap(Value payload) {
    return ValueMap{{Value("type"), Value("babyMonitor")}, {Value("payload"), std::move(payload)}};
}

// What a port's stream delivered, and whether it ended.
template <typename S>
struct Heard {
    std::vector<S> signals;
    // A count and not a flag, so a stream that ended twice would show as 2.
    int done = 0;
    std::shared_ptr<transport::FeatureSubscription> subscription;

    // Both callbacks capture this object's address, so a Heard must stay where it was built and
    // not be copied or moved.
    explicit Heard(const transport::FeatureStream<S>& stream) {
        subscription = stream.listen([this](const S& signal) { signals.push_back(signal); }, [this] { ++done; });
    }
};

class TransportBabyMonitorTest : public PrivateEnvelopeFixture {
protected:
    // The base set-up comes first because it provides the service. Starting the features is
    // awaited, so each test begins with the monitor registered.
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        service->onInit();
        // As the composition attaches it, in the registration's next start.
        transport::attachBabyMonitor(*service);
        runAdvancing(service->features().start());
    }

    // Throws a named error when the attachment did not take, instead of letting a test dereference
    // null.
    transport::TransportBabyMonitor& monitor() {
        transport::TransportBabyMonitor* registered = transport::babyMonitorOf(*service);
        if (registered == nullptr) throw StateError("The service has no baby monitor");
        return *registered;
    }

    // Calls the monitor's own receive() and so skips the transport's admission: the result is the
    // monitor's verdict alone. With output left null, the frame counts as one that did not come
    // over a direct session.
    bool receiveMonitor(Value payload, const PeerProfile& sender, SecureSession* output = nullptr) {
        transport::PrivateDelivery delivery;
        delivery.monitorOutputSession = output;
        return runAdvancing(monitor().receive(sender, monitorMap(std::move(payload)), delivery));
    }

    // Waits for the blacklist to finish, so the next line of a test already sees the new state.
    void block(bool blocked) {
        if (blocked) {
            runAdvancing(awaitResult(blacklist->add(bobId())));
        } else {
            runAdvancing(awaitResult(blacklist->remove(bobId())));
        }
    }
};

// The transport's own dispatch tests stand in for the monitor with a wire
// type owner of everyPathAdmission(): the monitor's own rule is that one.
TEST_F(TransportBabyMonitorTest, TheMonitorOwnsItsTypeOnEveryPathUnderTheRuleTheTransportTestsStandIn) {
    const transport::FeatureRegistration registration = monitor().registration();
    ASSERT_EQ(registration.wireTypes.size(), 1U);
    const transport::FeatureWireType& wire = registration.wireTypes[0];
    EXPECT_EQ(wire.type, "babyMonitor");
    EXPECT_EQ(wire.receiver, &monitor());
    // Has to be an ASSERT, since the optional is dereferenced below.
    ASSERT_TRUE(wire.admission);
    const transport::FeatureAdmission expected = everyPathAdmission();
    for (const transport::FeatureIngress ingress :
         {transport::FeatureIngress::meshSession, transport::FeatureIngress::bluetoothSession,
          transport::FeatureIngress::meshSealed, transport::FeatureIngress::directSession,
          transport::FeatureIngress::fastLane}) {
        SCOPED_TRACE(static_cast<int>(ingress));
        // Compares both answers rather than expecting true, so a path missing on either side
        // fails. The claims() check below then shows that the running registry agrees with the
        // declared rule.
        EXPECT_EQ(wire.admission->ingress.contains(ingress), expected.ingress.contains(ingress));
        EXPECT_TRUE(service->features().claims("babyMonitor", ingress));
    }
    EXPECT_EQ(wire.admission->consent, expected.consent);
    EXPECT_EQ(wire.admission->maximumPayload, expected.maximumPayload);
    EXPECT_EQ(wire.admission->refusal, expected.refusal);
    // Only the presence of refused is compared, not what it holds.
    EXPECT_EQ(wire.admission->refused.has_value(), expected.refused.has_value());
}

TEST_F(TransportBabyMonitorTest, MonitorControlSendsRefuseOtherPurposesAndUnwantedWork) {
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    ASSERT_TRUE(port.allowed());
    // The purpose is checked before any permission, so the empty caller check plays no part in
    // this refusal or the next.
    expectError<ArgumentError>([&] { runAdvancing(port.send(returnVoiceStop(), {})); },
                               transport::kMonitorSignalPurpose);
    // Here the method is a proper control one and only the monitor id is wrong.
    expectError<ArgumentError>([&] { runAdvancing(port.send(join(kOtherId), {})); },
                               transport::kMonitorSignalPurpose);
    // Id and method are right and the port is allowed, so the caller's own false is the single
    // reason left.
    expectError<StateError>([&] { runAdvancing(port.send(join(), [] { return false; })); },
                            transport::kMonitorContactUnavailable);
    // An accepted control signal is sealed for the contact and flooded.
    const std::int64_t sealed = service->meshSealedPacketCount();
    runAdvancing(port.send(join(), [] { return true; }));
    EXPECT_EQ(service->meshSealedPacketCount(), sealed + 1);
}

TEST_F(TransportBabyMonitorTest, AMonitorIdMustBeASessionId) {
    // The id is checked while the port is being made, so a bad one fails here and not at the first
    // send.
    EXPECT_THROW((void)monitor().babyMonitorPort(bobId(), "short"), FormatError);
}

TEST_F(TransportBabyMonitorTest, ALatchingMonitorPortStaysStaleAfterBlockThenUnblock) {
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    ASSERT_TRUE(port.allowed());
    block(true);
    EXPECT_FALSE(port.allowed());
    block(false);
    EXPECT_FALSE(port.allowed());
    // The latch belongs to the port and not to the contact: a port made after the unblock works
    // while the old one stays dead.
    EXPECT_TRUE(monitor().babyMonitorPort(bobId(), kMonitorId).allowed());
}

TEST_F(TransportBabyMonitorTest, ClearingTheVerificationEndsTheMonitorForGood) {
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    ASSERT_TRUE(port.allowed());
    runAdvancing(service->clearVerification(bobId()));
    EXPECT_FALSE(port.allowed());
    // Unlike after a lifted block, a new port is refused too, because the contact itself no longer
    // meets the monitor's condition.
    EXPECT_FALSE(monitor().babyMonitorPort(bobId(), kMonitorId).allowed());
}

TEST_F(TransportBabyMonitorTest, MonitorSignalsReachTheirPortsAndHostileOnesDropInSilence) {
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    // Same contact, different monitor id: whatever separates the two streams must be the id.
    transport::BabyMonitorPort otherMonitor = monitor().babyMonitorPort(bobId(), kOtherId);
    Heard<BabyMonitorSignal> heard(port.signals);
    Heard<BabyMonitorSignal> elsewhere(otherMonitor.signals);
    const PeerProfile bobProfile = bob.peer.profile();
    // True says the signal was published. That one stream has it and the other stays empty shows
    // each port filtering the shared broadcast.
    EXPECT_TRUE(receiveMonitor(Value(heartbeat().toJson()), bobProfile));
    ASSERT_EQ(heard.signals.size(), 1U);
    EXPECT_EQ(heard.signals[0].method(), BabyMonitorMethod::heartbeat);
    EXPECT_TRUE(elsewhere.signals.empty());

    // An output signal that came over the mesh reaches no port.
    EXPECT_FALSE(receiveMonitor(Value(returnVoiceStop().toJson()), bobProfile));
    ValueMap badMethod = join().toJson();
    badMethod.set(Value("method"), Value(-1));
    ValueMap laterMethod = join().toJson();
    laterMethod.set(Value("method"), Value(40));
    // The sender is admitted in every case, so each of these falls at the parsing step. Method 40
    // stands for a peer that knows more methods than this side.
    const std::vector<std::pair<const char*, Value>> hostile = {
        {"bytes", Value(Bytes{1, 2, 3})},
        {"a broken method", Value(badMethod)},
        {"a later method", Value(laterMethod)},
        {"another kind", Value(ValueMap{{Value("kind"), Value("talkieFloor")}})},
    };
    for (const auto& [name, payload] : hostile) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(receiveMonitor(payload, bobProfile));
    }
    // Only the id differs from the admitted profile, and the join itself is well formed, so the
    // refusal rests on the contact.
    PeerProfile stranger = bobProfile;
    stranger.id = "stranger";
    EXPECT_FALSE(receiveMonitor(Value(join().toJson()), stranger));
    // Comes last because a block leaves the ports above stale for the rest of the test.
    block(true);
    EXPECT_FALSE(receiveMonitor(Value(join().toJson()), bobProfile));
    // Still the one heartbeat: no refused frame reached the stream.
    EXPECT_EQ(heard.signals.size(), 1U);
}

TEST_F(TransportBabyMonitorTest, NoOutputPortWithoutADirectLanSession) {
    // The contact is allowed but reached through the mesh only, so both calls fail for want of a
    // direct session and not for want of permission.
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    EXPECT_FALSE(port.directOutputAvailable());
    EXPECT_FALSE(port.reserveOutput());
}

TEST_F(TransportBabyMonitorTest, AfterShutdownEveryStreamIsDoneAndEverySendFails) {
    transport::BabyMonitorPort port = monitor().babyMonitorPort(bobId(), kMonitorId);
    Heard<BabyMonitorSignal> heard(port.signals);
    ASSERT_EQ(heard.done, 0);
    runAdvancing(awaitResult(service->shutdown()));
    EXPECT_EQ(heard.done, 1);
    EXPECT_FALSE(port.allowed());
    // The signal has the right purpose, so the error comes from the port no longer being allowed.
    expectError<StateError>([&] { runAdvancing(port.send(join(), {})); }, transport::kMonitorContactUnavailable);
    // A stream asked for afterwards is done at once.
    Heard<BabyMonitorSignal> late(monitor().babyMonitorPort(bobId(), kMonitorId).signals);
    EXPECT_EQ(late.done, 1);
}

}  // namespace
}  // namespace ulvox::test
