// The announced Nearby endpoint name: its fields, the nickname's budget and
// the cut at a grapheme-cluster boundary.
#include "ulvox_protocol/nearby/nearby_discovery_name.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

TEST(NearbyDiscoveryName, FieldsBudgetsAndCuts) {
    const std::string id127(127 - 3, 'a');  // "||@" plus 124 bytes: a 127-byte suffix
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // 18 bytes, one cluster
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string name;
        std::string profile;
        std::string id;
        std::optional<std::int64_t> age;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"nothing shared", "Ana||", "d1", std::nullopt, "Ana||@d1"},
        {"gender shared", "Ana||F", "d1", std::nullopt, "Ana||F@d1"},
        {"age 17 stays empty", "Ana||F", "d1", 17, "Ana||F@d1"},
        {"age 18 is written", "Ana||F", "d1", 18, "Ana|18|F@d1"},
        {"fewer than three fields", "Ana", "d1", std::nullopt, "Ana||@d1"},
        {"discoverable off", "Ulvoxen||", "d1", std::nullopt, "Ulvoxen||@d1"},
        {"127-byte suffix keeps a 4-byte nickname", "Abcd||", id127, std::nullopt, "Abcd||@" + id127},
        {"127-byte suffix cuts a longer one to 1 byte", "Abcde||", id127, std::nullopt, "A" + ellipsis + "||@" + id127},
        // Budget 25: "Bo " and one whole family (21 bytes) fit before "…".
        {"cut after a whole cluster", "Bo " + family + family + "||", std::string(100, 'b'), std::nullopt,
         "Bo " + family + ellipsis + "||@" + std::string(100, 'b')},
        // Budget 20: the family does not fit, and the space before it goes.
        {"cut before a cluster drops trailing space", "Bo " + family + family + "||", std::string(108, 'c'),
         std::nullopt, "Bo" + ellipsis + "||@" + std::string(108, 'c')},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        const std::string name = nearbyDiscoveryName(each.profile, each.id, each.age);
        EXPECT_EQ(name, each.expected);
        EXPECT_LE(name.size(), 131u);
    }
    test::expectError<ArgumentError>([] { nearbyDiscoveryName("Ana||", std::string(125, 'a')); },
                                     "Discovery identifier too long");
}

}  // namespace
}  // namespace ulvox
