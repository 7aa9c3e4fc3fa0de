// The private reactions as the composition attaches them to a transport
// service: the feature registration holds them and they own "reaction" on
// the contact's sessions alone (a sealed packet refused, a fast lane's map
// left to the messages), their own receiver refuses a reaction that came
// over no mesh session of the contact's, their payload bound fits the
// largest reaction, and with a contact reached only through the mesh they
// have no channel.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/reactions/private_reactions_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using transport::FeatureIngress;

Bytes reactionFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

class PrivateReactionsBindingTest : public PrivateEnvelopeFixture {
protected:
    transport::TransportPrivateReactions& attach() {
        transport::TransportPrivateReactions& reactions = transport::attachPrivateReactions(*service);
        runAdvancing(service->features().start());
        return reactions;
    }

    Outcome overMesh(const ValueMap& map, const transport::PrivateDelivery& delivery) {
        return runAdvancing(captureOutcome(
            service->meshReceiver().receivePrivateMesh(bob.peer.profile(), reactionFrame(map), delivery)));
    }
    Outcome overFastLane(const ValueMap& map) {
        transport::PrivateDelivery delivery;
        delivery.ingress = FeatureIngress::fastLane;
        return runAdvancing(
            captureOutcome(service->applicationDispatch().receiveApplicationData(bobId(), map, delivery)));
    }
};

TEST_F(PrivateReactionsBindingTest, TheRegisteredReactionsTakeTheirTypeOnlyOverTheContactsSessions) {
    EXPECT_EQ(transport::privateReactionsOf(*service), nullptr) << "nothing registered yet";
    EXPECT_FALSE(service->features().owns("reaction"));
    transport::TransportPrivateReactions& reactions = attach();
    EXPECT_EQ(transport::privateReactionsOf(*service), &reactions);

    struct Row {
        const char* name;
        std::optional<FeatureIngress> ingress;
        bool claimed;
    };
    const Row rows[] = {
        {"a routed mesh session", FeatureIngress::meshSession, true},
        {"a direct Bluetooth link", FeatureIngress::bluetoothSession, true},
        {"a direct LAN session's routed frame", FeatureIngress::directSession, true},
        {"a sealed packet, refused", FeatureIngress::meshSealed, true},
        {"a fast lane, not theirs", FeatureIngress::fastLane, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(service->features().claims("reaction", row.ingress), row.claimed);
    }

    std::vector<std::string> messages;
    features().receiveMessage = [&messages](std::string peer, ValueMap, std::function<void()>) -> QCoro::Task<void> {
        messages.push_back(peer);
        co_return;
    };
    std::vector<std::string> taken;
    const ValueMap map{{"type", "reaction"},
                       {"payload", PrivateReaction{"m1", 1, PrivateReactionChoice::thumbsUp}.toWire()}};
    const Outcome cancelled = errorOutcome<MessageAdmissionCancelled>("MessageAdmissionCancelled");
    DatagramSessionPair pair(timers, clockFunction());
    transport::PrivateDelivery inSession;
    inSession.socialSession = pair.local.get();
    // Their own receiver refuses a session that is not the contact's mesh
    // Noise session.
    EXPECT_EQ(overMesh(map, inSession), cancelled);
    {
        FeatureStandIn standIn(service->features(), "reaction", [&taken](transport::FeatureFrame) -> QCoro::Task<void> {
            taken.emplace_back("reaction");
            co_return;
        });
        EXPECT_EQ(overMesh(map, {}), cancelled) << "sealed";
        EXPECT_TRUE(taken.empty());
        EXPECT_EQ(overMesh(map, inSession), Outcome{});
        EXPECT_EQ(taken, std::vector<std::string>{"reaction"});
    }
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(overFastLane(map), Outcome{});
    EXPECT_EQ(messages, std::vector<std::string>{bobId()});
}

// The payload bound refuses nothing their reader accepts: the largest
// reaction, a target of the most three-byte characters, fits it.
TEST_F(PrivateReactionsBindingTest, TheReactionBoundHoldsTheLargestReaction) {
    std::string target;
    for (std::size_t unit = 0; unit < PrivateReaction::kMaxTargetLength; ++unit) target += "\u20ac";
    const PrivateReaction largest{target, PrivateReaction::kMaxRevision,
                                  static_cast<PrivateReactionChoice>(kPrivateReactionChoiceCount - 1)};
    const Value wire = largest.toWire();
    ASSERT_TRUE(PrivateReaction::parse(wire).has_value());
    EXPECT_LE(BinaryCodec::encodeMap(ValueMap{{"payload", wire}}).size(),
              transport::TransportPrivateReactions::kMaximumPayload);
}

TEST_F(PrivateReactionsBindingTest, AContactReachedOnlyThroughTheMeshHasNoChannel) {
    const transport::TransportPrivateReactions& reactions = attach();
    EXPECT_FALSE(reactions.privateReactionChannel(bobId()).has_value());
}

}  // namespace
}  // namespace ulvox::test
