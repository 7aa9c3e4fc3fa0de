// Contact moments between three real transport services on the shared bed
// that reach each other only over direct sessions on loopback (out of
// Bluetooth range, so no private mesh session exists): each side's moments
// endpoint gets a port per contact over the direct session's committed
// channel, each contact gets exactly the moment signed for it, a contact
// away meanwhile gets its port back when it returns, a withdrawal travels
// the same way, and what a contact passes on of another's moment is no
// moment of that other's.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QPointer>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/signed_moment.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/social/contact_moment_send.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;
using transport::ContactMomentEndpoint;
using transport::ContactMomentPort;
using transport::ContactMomentReceipt;

QCoro::Task<void> nothingToWaitFor() { co_return; }

// One device's moments endpoint, recording what the transport hands it.
struct MomentSide {
    FakeSociableRuntime sociable;
    std::vector<ContactMomentPort> synchronized;
    std::vector<ContactMomentReceipt> received;
    std::vector<bool> ownedOnReceipt;
    std::shared_ptr<ContactMomentEndpoint> endpoint;
    std::function<QCoro::Task<void>()> detach;
};

class ContactMomentsDirectBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sessions are the ones each case opens (contacts that found
        // each other's hosts would also connect by themselves).
        bed.announceHosts = false;
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto registry =
                std::make_shared<ConnectionService>(device.services(), std::make_shared<NoConnectionRows>());
            connections[device.name()] = registry;
            dependencies.connections = [registry] { return registry; };
        };
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices({"A", "B", "C"});
        // Out of Bluetooth range of each other: no mesh between them.
        bed.setInRange("A", "B", false);
        bed.setInRange("A", "C", false);
        bed.setInRange("B", "C", false);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    void TearDown() override {
        for (auto& [name, side] : sides) {
            if (side.detach) runUntilDone(side.detach());
            if (side.sociable.detach) runUntilDone(side.sociable.close());
        }
    }

    // Sociable mode on and the moments endpoint attached, before any
    // session opens, as on a device whose user turned it on earlier.
    void attachMoments(const std::string& name) {
        transport::TransportService& device = bed.device(name).transport();
        MomentSide& side = sides[name];
        side.sociable.attach(device);
        auto endpoint = std::make_shared<ContactMomentEndpoint>();
        endpoint->sociable = side.sociable.endpoint;
        endpoint->ownerId = device.localProfile().id;
        endpoint->audiencePolicy = [] { return std::function<bool()>([] { return true; }); };
        transport::TransportService* owner = &device;
        endpoint->receive = [&side, owner](ContactMomentReceipt receipt) {
            side.ownedOnReceipt.push_back(social(*owner).moments().ownsReceipt(receipt));
            side.received.push_back(std::move(receipt));
            return nothingToWaitFor();
        };
        endpoint->synchronize = [&side](ContactMomentPort port) {
            side.synchronized.push_back(std::move(port));
            return nothingToWaitFor();
        };
        side.endpoint = endpoint;
        side.detach = social(device).moments().attach(endpoint);
        bed.runUntil([] { return false; }, 50ms);
    }

    // The device's endpoints go, then the device stops.
    void leave(const std::string& name) {
        MomentSide& side = sides[name];
        if (side.detach) runUntilDone(std::exchange(side.detach, nullptr)());
        if (side.sociable.detach) runUntilDone(side.sociable.close());
        sides.erase(name);
        bed.shutdown(bed.device(name));
    }

    template <typename T>
    T runUntilDone(QCoro::Task<T> task) {
        auto result = SharedResult<T>::fromTask(std::move(task));
        EXPECT_TRUE(bed.pumpUntil([&] { return result.isFinished(); }, 60s));
        return test::runTask(awaitResult(result));
    }

    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    std::string endpointOf(const std::string& on, const std::string& peer) {
        return connections[on]->getEndpointId(id(peer)).value_or("");
    }
    bool joined(const std::string& a, const std::string& b) {
        return endpointOf(a, b).starts_with("lan:") && endpointOf(b, a).starts_with("lan:");
    }
    bool connect(const std::string& from, const std::string& to) {
        return connectDirectly(bed, bed.device(from), bed.device(to), [&] { return joined(from, to); });
    }
    transport::TransportContactMoments& moments(const std::string& name) {
        return social(bed.device(name).transport()).moments();
    }
    std::optional<ContactMomentPort> portTo(const std::string& from, const std::string& to) {
        return moments(from).connectedPort(sides[from].endpoint, id(to));
    }

    SignedMoment signFor(const std::string& from, const std::string& to, const std::string& text) {
        const auto author = moments(from).prepareAuthor(sides[from].endpoint, id(to), [] { return true; });
        EXPECT_TRUE(author);
        return runUntilDone(author->publish(SocialProfileControl::newToken(), text, [] { return true; }));
    }
    SignedMoment withdrawFor(const std::string& from, const std::string& to, const SignedMoment& moment) {
        const auto author = moments(from).prepareAuthor(sides[from].endpoint, id(to), [] { return true; });
        EXPECT_TRUE(author);
        return runUntilDone(author->withdraw(moment, [] { return true; }));
    }
    void send(const ContactMomentPort& port, const SignedMoment& moment) {
        runUntilDone(port.send(moment, [] { return std::chrono::microseconds(1h); }, [] { return true; }));
    }
    // A moment frame written straight on the committed channel from `from`
    // to `to`, with the lifetime given (none: without one); whether the
    // other side took it.
    bool sendFrame(const std::string& from, const std::string& to, const SignedMoment& moment,
                   std::optional<std::int64_t> lifetime) {
        const auto channel = bed.device(from).transport().directSessions().committedChannel(endpointOf(from, to));
        EXPECT_TRUE(channel);
        if (!channel) return false;
        ValueMap body{{"data", Value(moment.bytes())}};
        if (lifetime) body.set(Value(transport::TransportContactMoments::kDirectLifetimeKey), Value(*lifetime));
        const ValueMap map{{"type", "moment"}, {"payload", Value(body)}};
        CommittedSendOptions options;
        options.retainChannelOnReceiptTimeout = true;
        auto sending = SharedResult<void>::fromTask(channel->send(
            BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map)), true, options));
        EXPECT_TRUE(bed.pumpUntil([&] { return sending.isFinished(); }, 120s));
        return sending.isFinished() && !sending.isFailed();
    }
    // What the reader's journal checks first: the moment read for the
    // receiving account from the contact its port names.
    static bool readsAsTheSenders(const ContactMomentReceipt& receipt, const std::string& reader) {
        try {
            (void)receipt.moment.read(MomentAudience::contact(reader), receipt.port.contactProfile,
                                      [] { return true; });
            return true;
        } catch (const FormatError&) {
            return false;
        }
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<ConnectionService>> connections;
    std::map<std::string, MomentSide> sides;
};

TEST_F(ContactMomentsDirectBedTest, EachContactGetsExactlyItsOwnMomentOverItsDirectSession) {
    for (const char* name : {"A", "B", "C"}) attachMoments(name);
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_EQ(bed.device("A").transport().meshPrivacy().meshNoise(id("B")), nullptr);
    // The route changes made a port to each contact and synchronised on it.
    ASSERT_TRUE(bed.pumpUntil([&] { return sides["A"].synchronized.size() >= 2; }, 10s));
    const auto toB = portTo("A", "B");
    const auto toC = portTo("A", "C");
    ASSERT_TRUE(toB);
    ASSERT_TRUE(toC);
    EXPECT_TRUE(moments("A").ownsPort(sides["A"].endpoint, *toB));

    const SignedMoment forB = signFor("A", "B", "Tea by the river at five");
    const SignedMoment forC = signFor("A", "C", "Tea by the river at five");
    send(*toB, forB);
    send(*toC, forC);
    for (const auto& [name, moment] : {std::pair<std::string, SignedMoment>{"B", forB}, {"C", forC}}) {
        SCOPED_TRACE(name);
        const MomentSide& side = sides[name];
        ASSERT_EQ(side.received.size(), 1U);
        EXPECT_EQ(side.ownedOnReceipt, std::vector<bool>{true});
        EXPECT_EQ(side.received.front().moment.bytes(), moment.bytes());
        EXPECT_EQ(side.received.front().port.contactId, id("A"));
        EXPECT_TRUE(readsAsTheSenders(side.received.front(), id(name)));
        // The lifetime it named, counted down on the reader's clock.
        EXPECT_GT(side.received.front().remaining(), 0us);
        EXPECT_LE(side.received.front().remaining(), std::chrono::microseconds(1h));
    }

    // The withdrawal goes the same way and reaches only B.
    const SignedMoment withdrawal = withdrawFor("A", "B", forB);
    send(*portTo("A", "B"), withdrawal);
    ASSERT_EQ(sides["B"].received.size(), 2U);
    EXPECT_EQ(sides["B"].received.back().moment.bytes(), withdrawal.bytes());
    EXPECT_EQ(sides["C"].received.size(), 1U);

    // Past the lifetime it named, the receipt no longer holds.
    const ContactMomentReceipt kept = sides["C"].received.front();
    bed.advance(61min, 1min);
    EXPECT_EQ(kept.remaining(), 0us);
    EXPECT_FALSE(moments("C").ownsReceipt(kept));
}

TEST_F(ContactMomentsDirectBedTest, AContactAwayMeanwhileGetsItsPortBackOnReturn) {
    for (const char* name : {"A", "C"}) attachMoments(name);
    ASSERT_TRUE(connect("A", "C"));
    const auto before = portTo("A", "C");
    ASSERT_TRUE(before);

    // C goes away (its device stops): the session ends, and with it the port.
    leave("C");
    ASSERT_TRUE(bed.pumpUntil([&] { return !before->current(); }, 30s));
    EXPECT_FALSE(portTo("A", "C"));
    const SignedMoment moment = signFor("A", "C", "Back by the well at six");

    // C returns over its kept state: the new session's route change
    // synchronises on a new port.
    bed.restart(bed.device("C"));
    bed.start(bed.device("C"));
    attachMoments("C");
    const std::size_t synchronized = sides["A"].synchronized.size();
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_TRUE(bed.pumpUntil([&] { return sides["A"].synchronized.size() > synchronized; }, 10s));
    const ContactMomentPort again = sides["A"].synchronized.back();
    EXPECT_EQ(again.contactId, id("C"));
    send(again, moment);
    ASSERT_EQ(sides["C"].received.size(), 1U);
    EXPECT_EQ(sides["C"].received.front().moment.bytes(), moment.bytes());
    EXPECT_EQ(sides["C"].ownedOnReceipt, std::vector<bool>{true});
}

TEST_F(ContactMomentsDirectBedTest, WhatAContactPassesOnOfAnothersMomentIsRefused) {
    for (const char* name : {"A", "B", "C"}) attachMoments(name);
    ASSERT_TRUE(connect("A", "C"));
    ASSERT_TRUE(connect("C", "B"));
    const SignedMoment forC = signFor("A", "C", "Tea by the river at five");
    send(*portTo("A", "C"), forC);
    ASSERT_EQ(sides["C"].received.size(), 1U);

    // C's own port refuses to pass A's moment on: it is not C's for B.
    const auto toB = portTo("C", "B");
    ASSERT_TRUE(toB);
    EXPECT_THROW(send(*toB, forC), FormatError);
    EXPECT_TRUE(sides["B"].received.empty());
    // Passed on as a frame of C's own session, it comes from C, and B's
    // journal reads it as C's, which it is not (nor is it addressed to B).
    EXPECT_TRUE(sendFrame("C", "B", forC, std::chrono::microseconds(1h).count()));
    ASSERT_EQ(sides["B"].received.size(), 1U);
    EXPECT_EQ(sides["B"].received.front().port.contactId, id("C"));
    EXPECT_FALSE(readsAsTheSenders(sides["B"].received.front(), id("B")));
}

TEST_F(ContactMomentsDirectBedTest, AFrameWithoutAFittingLifetimeIsNoMoment) {
    for (const char* name : {"A", "B"}) attachMoments(name);
    ASSERT_TRUE(connect("A", "B"));
    const SignedMoment moment = signFor("A", "B", "Tea by the river at five");
    struct Case {
        const char* name;
        std::optional<std::int64_t> lifetime;
    };
    for (const Case& c : {Case{"none", std::nullopt}, Case{"zero", 0}, Case{"negative", -1},
                          Case{"above a day", std::chrono::microseconds(25h).count()}}) {
        SCOPED_TRACE(c.name);
        // Refused on B's side: no receipt comes back.
        EXPECT_FALSE(sendFrame("A", "B", moment, c.lifetime));
        EXPECT_TRUE(sides["B"].received.empty());
    }
    // A day at most is a moment.
    EXPECT_TRUE(sendFrame("A", "B", moment, std::chrono::microseconds(24h).count()));
    EXPECT_EQ(sides["B"].received.size(), 1U);
}

TEST_F(ContactMomentsDirectBedTest, ASessionOpenedBeforeSociableModeOpensAgainForTheMoments) {
    ASSERT_TRUE(connect("A", "B"));
    // Both turn sociable mode on afterwards: the session keeps what it was
    // opened with.
    for (const char* name : {"A", "B"}) attachMoments(name);
    const QPointer<SecureSession> stale =
        bed.device("A").transport().directSessions().session(endpointOf("A", "B"));
    ASSERT_FALSE(stale.isNull());
    EXPECT_FALSE(stale->supportsSociable());
    EXPECT_FALSE(portTo("A", "B"));
    EXPECT_TRUE(sides["A"].synchronized.empty());

    // A moment waiting for B closes it, and the next session carries it.
    EXPECT_FALSE(runUntilDone(moments("A").preparePort(sides["A"].endpoint, id("B"), [] { return true; })));
    ASSERT_TRUE(bed.pumpUntil([&] { return stale.isNull() || stale->state() == SessionState::closed; }, 30s));
    ASSERT_TRUE(connect("A", "B"));
    ASSERT_TRUE(bed.pumpUntil([&] { return !sides["A"].synchronized.empty(); }, 10s));
    const SignedMoment moment = signFor("A", "B", "Tea by the river at five");
    send(sides["A"].synchronized.back(), moment);
    ASSERT_EQ(sides["B"].received.size(), 1U);
    EXPECT_EQ(sides["B"].received.front().moment.bytes(), moment.bytes());
}

TEST_F(ContactMomentsDirectBedTest, AStaleSessionIsClosedAtMostOnceInTenMinutes) {
    const auto staleSession = [&] {
        // A turns sociable mode on only once the session is open.
        if (sides.contains("A")) {
            MomentSide& side = sides["A"];
            if (side.detach) runUntilDone(std::exchange(side.detach, nullptr)());
            if (side.sociable.detach) runUntilDone(side.sociable.close());
            sides.erase("A");
        }
        EXPECT_TRUE(connect("A", "B"));
        attachMoments("A");
        return QPointer<SecureSession>(bed.device("A").transport().directSessions().session(endpointOf("A", "B")));
    };
    const auto prepare = [&] {
        return runUntilDone(moments("A").preparePort(sides["A"].endpoint, id("B"), [] { return true; }));
    };
    const auto closed = [](const QPointer<SecureSession>& session) {
        return session.isNull() || session->state() == SessionState::closed;
    };
    attachMoments("B");
    QPointer<SecureSession> first = staleSession();
    ASSERT_FALSE(first.isNull());
    EXPECT_FALSE(prepare());
    ASSERT_TRUE(bed.pumpUntil([&] { return closed(first); }, 30s));

    // Stale again within ten minutes: left open, and the moment waits.
    QPointer<SecureSession> second = staleSession();
    ASSERT_FALSE(second.isNull());
    try {
        (void)prepare();
        ADD_FAILURE() << "a port was prepared";
    } catch (const UnsupportedError& error) {
        EXPECT_STREQ(error.what(), transport::kMomentUpdateRequired);
    }
    EXPECT_FALSE(closed(second));

    // Past them, it is closed again.
    bed.advance(std::chrono::duration_cast<std::chrono::milliseconds>(
                    transport::TransportContactMoments::kDirectRenewalInterval),
                1min);
    ASSERT_FALSE(closed(second));
    EXPECT_FALSE(prepare());
    EXPECT_TRUE(bed.pumpUntil([&] { return closed(second); }, 30s));
}

TEST_F(ContactMomentsDirectBedTest, AContactWhoseSessionDoesNotOfferSociableModeGetsNoPort) {
    // B never turned sociable mode on: its hello does not offer it.
    attachMoments("A");
    ASSERT_TRUE(connect("A", "B"));
    SecureSession* session = bed.device("A").transport().directSessions().session(endpointOf("A", "B"));
    ASSERT_NE(session, nullptr);
    EXPECT_TRUE(session->supportsSociable());
    EXPECT_FALSE(session->peerSupportsSociable());
    EXPECT_FALSE(portTo("A", "B"));
    EXPECT_TRUE(sides["A"].synchronized.empty());
    try {
        (void)runUntilDone(moments("A").preparePort(sides["A"].endpoint, id("B"), [] { return true; }));
        ADD_FAILURE() << "a port was prepared";
    } catch (const UnsupportedError& error) {
        EXPECT_STREQ(error.what(), transport::kMomentUpdateRequired);
    }
}

}  // namespace
}  // namespace ulvox::test
