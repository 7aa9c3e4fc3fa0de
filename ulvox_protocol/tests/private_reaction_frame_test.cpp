// The application frame a reaction travels in: what a device writes reads
// back as the same reaction, and a frame map whose type or payload is not a
// reaction's gives none, so the receiving transport refuses it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/private_reaction.h"

namespace ulvox {
namespace {

// Takes a written frame apart in two steps: the outer binary frame is parsed, then its payload is
// decoded into the map that readFrameMap expects. The type check is an EXPECT, so a wrong type is
// reported and decoding still goes on.
ValueMap frameMap(const Bytes& frame) {
    const ParsedFrame parsed = BinaryCodec::parse(frame);
    EXPECT_EQ(parsed.type, static_cast<int>(BinaryFrameType::applicationFrame));
    return BinaryCodec::decodeMap(parsed.payload, true);
}

TEST(PrivateReactionFrameTest, AWrittenReactionReadsBackFromItsFrame) {
    // Besides a plain reaction, the list holds a 128-character target at the highest revision and
    // a reaction without a choice, which has to come back as nullopt and not as some choice.
    for (const PrivateReaction& reaction :
         {PrivateReaction{"m-1", 1, PrivateReactionChoice::thumbsUp},
          PrivateReaction{std::string(128, 'x'), PrivateReaction::kMaxRevision, PrivateReactionChoice::thanks},
          PrivateReaction{"m-2", 7, std::nullopt}}) {
        const ValueMap map = frameMap(reaction.encodeFrame());
        EXPECT_EQ(map.get("type"), Value("reaction"));
        EXPECT_EQ(PrivateReaction::readFrameMap(map), reaction) << reaction.message;
    }
}

TEST(PrivateReactionFrameTest, AMapThatIsNoReactionFrameGivesNone) {
    // A well-formed payload for the first three cases, so only their type entry can cause the
    // refusal. From "payload not a list" on, the type is right and the payload is at fault.
    const Value wire = PrivateReaction{"m-1", 3, PrivateReactionChoice::sad}.toWire();
    const struct {
        const char* name;
        ValueMap map;
    } cases[] = {
        {"another type", ValueMap{{Value("type"), Value("moment")}, {Value("payload"), wire}}},
        {"type not a text", ValueMap{{Value("type"), Value(std::int64_t{1})}, {Value("payload"), wire}}},
        {"no type", ValueMap{{Value("payload"), wire}}},
        {"no payload", ValueMap{{Value("type"), Value("reaction")}}},
        {"payload not a list", ValueMap{{Value("type"), Value("reaction")}, {Value("payload"), Value("m-1")}}},
        {"revision zero",
         ValueMap{{Value("type"), Value("reaction")},
                  {Value("payload"), Value(ValueList{Value("m-1"), Value(std::int64_t{0}), Value()})}}},
        {"choice out of range",
         ValueMap{{Value("type"), Value("reaction")},
                  {Value("payload"), Value(ValueList{Value("m-1"), Value(std::int64_t{1}), Value(std::int64_t{6})})}}},
        {"empty target",
         ValueMap{{Value("type"), Value("reaction")},
                  {Value("payload"), Value(ValueList{Value(""), Value(std::int64_t{1}), Value()})}}},
    };
    for (const auto& entry : cases) {
        // A malformed map has to be answered with nullopt. An exception would end the test as a
        // failure before the remaining cases ran.
        EXPECT_EQ(PrivateReaction::readFrameMap(entry.map), std::nullopt) << entry.name;
    }
}

}  // namespace
}  // namespace ulvox
