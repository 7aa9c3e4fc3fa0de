// The self-test's media masks, link permissions, packet identifiers and
// token shape.
#include "ulvox_protocol/mesh_self_test_policy.h"

#include <gtest/gtest.h>

#include <string>

#include "ulvox_protocol/encoding.h"

namespace ulvox {
namespace {

// The mask is a set of bits: 1 for Bluetooth, 2 for the local network, and 3 for both, which is
// mixed. Anything outside 1 to 3 has to give nullopt, be it no bit at all (0), a bit with no
// medium (4) or a negative number.
TEST(MeshSelfTestPolicyTest, MediumFromMask) {
    EXPECT_EQ(selfTestMediumFromMask(1), SelfTestMedium::bluetooth);
    EXPECT_EQ(selfTestMediumFromMask(2), SelfTestMedium::localNetwork);
    EXPECT_EQ(selfTestMediumFromMask(3), SelfTestMedium::mixed);
    EXPECT_EQ(selfTestMediumFromMask(0), std::nullopt);
    EXPECT_EQ(selfTestMediumFromMask(4), std::nullopt);
    EXPECT_EQ(selfTestMediumFromMask(-1), std::nullopt);
}

// Mixed is no wildcard: it permits the two links its bits stand for and still refuses unspecified
// and accelerator links.
TEST(MeshSelfTestPolicyTest, PermitsLinksWhoseBitIsInTheMask) {
    struct Case {
        SelfTestMedium medium;
        MeshLinkMedium link;
        bool permits;
    };
    const Case cases[] = {
        {SelfTestMedium::bluetooth, MeshLinkMedium::bluetooth, true},
        {SelfTestMedium::bluetooth, MeshLinkMedium::localNetwork, false},
        {SelfTestMedium::localNetwork, MeshLinkMedium::bluetooth, false},
        {SelfTestMedium::localNetwork, MeshLinkMedium::localNetwork, true},
        {SelfTestMedium::mixed, MeshLinkMedium::bluetooth, true},
        {SelfTestMedium::mixed, MeshLinkMedium::localNetwork, true},
        {SelfTestMedium::mixed, MeshLinkMedium::unspecified, false},
        {SelfTestMedium::mixed, MeshLinkMedium::accelerator, false},
        {SelfTestMedium::bluetooth, MeshLinkMedium::unspecified, false},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(selfTestPermits(row.medium, row.link), row.permits)
            << selfTestMediumName(row.medium) << " over link " << static_cast<int>(row.link);
    }
}

TEST(MeshSelfTestPolicyTest, PacketIdNamesAliasTokenRoundMaskAndDirection) {
    EXPECT_EQ(MeshSelfTestPolicy::packetId("alias", "AAAAAAAAAAAAAAAAAAAAAA", 7, SelfTestMedium::localNetwork, false),
              "st:alias:AAAAAAAAAAAAAAAAAAAAAA:7:2:p");
    // The largest 32-bit unsigned round has to be printed in full, not as -1. The final flag picks
    // the last letter, r for true and p for false.
    EXPECT_EQ(MeshSelfTestPolicy::packetId("id", "tok", 4294967295u, SelfTestMedium::mixed, true),
              "st:id:tok:4294967295:3:r");
}

TEST(MeshSelfTestPolicyTest, ValidTokenAcceptsOnlyCanonicalUnpaddedSixteenBytes) {
    // Bytes of 0xfb encode to a text with both "-" and "_" in it, the two characters that set the
    // URL alphabet apart from plain base64.
    const std::string fresh = base64UrlEncode(Bytes(16, 0xfb));
    ASSERT_EQ(fresh.size(), 22u);
    struct Case {
        std::string token;
        bool valid;
    };
    // Sixteen bytes are 128 bits while 22 characters carry 132, hence the four spare bits. "A" (0)
    // and "g" (32) leave them zero, "B" (1) and "h" (33) do not. The remaining refusals are
    // padding, the "+" and "/" of plain base64, and lengths of 21, 23 and 0.
    const Case cases[] = {
        {fresh, true},
        {"AAAAAAAAAAAAAAAAAAAAAA", true},
        {"AAAAAAAAAAAAAAAAAAAAAg", true},
        // The last character carries four unused bits that must be zero.
        {"AAAAAAAAAAAAAAAAAAAAAB", false},
        {"AAAAAAAAAAAAAAAAAAAAAh", false},
        {"AAAAAAAAAAAAAAAAAAAA==", false},
        {"AAAAAAAAAAAAAAAAAAAAA+", false},
        {"AAAAAAAAAAAAAAAAAAAA/A", false},
        {"AAAAAAAAAAAAAAAAAAAAA", false},
        {"AAAAAAAAAAAAAAAAAAAAAAA", false},
        {"", false},
    };
    for (const auto& row : cases) EXPECT_EQ(MeshSelfTestPolicy::validToken(row.token), row.valid) << row.token;
}

}  // namespace
}  // namespace ulvox
