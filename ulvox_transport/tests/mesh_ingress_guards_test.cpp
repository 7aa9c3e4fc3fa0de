// Ingress checks against a neighbour that floods or repeats: the per-link
// budget of transient frames, and the seen frames that keep a relay from
// storing and passing on one frame twice.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_transit_queue.h"
#include "ulvox_transport/test_support/in_memory_mesh.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Sends more through a neighbour's ingress than it should accept and compares two views: the tap,
// which counts what crossed a link, and the node's delivered list and queue, which show what was
// let in. Both tests first establish a baseline, then repeat the traffic after moving virtual
// time, so that a refusal can be told from a frame that never arrived.
PeerProfile guardsProfile(const MeshIdentity& identity) {
    PeerProfile profile;
    profile.id = identity.id();
    profile.name = "peer";
    profile.identity = identity.publicKeys();
    return profile;
}

// A kind that never crossed the link has no entry, which counts as zero.
std::size_t guardsCount(const MeshTap& tap, const std::string& kind) {
    const auto found = tap.framesByKind.find(kind);
    return found == tap.framesByKind.end() ? 0 : found->second;
}

class MeshIngressGuardsTest : public InMemoryMeshTest {
protected:
    void SetUp() override {
        InMemoryMeshTest::SetUp();
        run(mesh.line(3));
        ASSERT_TRUE(mesh.bootstrap());
    }
};

TEST_F(MeshIngressGuardsTest, TransientFramesOverOneLinkStopAtItsBudgetUntilTheWindowMoves) {
    const auto send = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            run(router("n0").sendTransient(identity("n1").id(), Bytes(64, 7), [] { return true; },
                                           guardsProfile(identity("n1"))));
        }
        settle();
    };
    // Has to be above the budget for the test to show anything, which is asserted once the budget
    // is known.
    constexpr std::size_t kSent = 200;
    send(kSent);
    const auto& tap = mesh.tap("n0", "n1");
    // All 200 cross the link, so the excess is refused by the receiver and not held back by the
    // sender.
    ASSERT_EQ(guardsCount(tap, "transientData"), kSent);
    // The payloads are equally long, so the average serves as the size of one frame.
    const auto frameBytes = static_cast<std::int64_t>(tap.bytesByKind.at("transientData") / kSent);
    // Two limits apply, frames and bytes, and the tighter one decides. If the bytes allowed 150
    // frames and the count 120, the budget would be 120.
    const auto budget = std::min<std::size_t>(MeshAdmissions::kTransientFrames,
                                              static_cast<std::size_t>(MeshAdmissions::kTransientBytes / frameBytes));
    ASSERT_LT(budget, kSent);
    EXPECT_EQ(mesh.node("n1").delivered.size(), budget);

    // A minute later the link has its budget again.
    mesh.advance(std::chrono::duration_cast<std::chrono::milliseconds>(MeshAdmissions::kTransientWindow));
    send(1);
    EXPECT_EQ(mesh.node("n1").delivered.size(), budget + 1);
}

TEST_F(MeshIngressGuardsTest, ARelayPassesOnAFrameOnceThoughItComesAgainLater) {
    std::optional<Bytes> copy;
    // Used only to listen: it keeps the data frame and returns the bytes unchanged.
    mesh.faults("n0", "n1").rewrite = [&](const Bytes& bytes) -> std::optional<Bytes> {
        if (MeshWire::body(MeshWire::decode(bytes)).get("kind") == Value("data")) copy = bytes;
        return bytes;
    };
    MeshSendOptions options;
    options.recipientProfile = guardsProfile(identity("n2"));
    run(router("n0").send(identity("n2").id(), Bytes{1, 2, 3}, nullptr, options));
    settle();
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(guardsCount(mesh.tap("n1", "n2"), "data"), 1u);
    ASSERT_EQ(mesh.node("n2").delivered.size(), 1u);

    // The same frame again, after the first was relayed and answered.
    mesh.advance(1s);
    // Goes straight into the relay's receive, so n0 has no part in the repeat.
    run(router("n1").receive("lan:n0", *copy));
    settle();
    EXPECT_EQ(guardsCount(mesh.tap("n1", "n2"), "data"), 1u);
    EXPECT_EQ(mesh.node("n2").delivered.size(), 1u);
    // The receipt had already emptied the queue, so only the record of seen frames can stop the
    // copy from being stored anew.
    EXPECT_EQ(router("n1").queue().size(), 0u);
}

}  // namespace
}  // namespace ulvox::test
