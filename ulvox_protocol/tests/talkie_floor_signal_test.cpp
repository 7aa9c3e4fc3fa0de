/*
 * Checks how a floor signal becomes a map with toJson and comes back with parse. Parsing has three
 * outcomes here: an equal signal for a valid map, std::nullopt for a payload of another kind or
 * version, and FormatError for a map with the right kind and version but bad ids or state. The two
 * tests of refused payloads start from a valid map and change one entry in a copy, so a failure
 * points at that entry.
 */
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "test_support/expect_error.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

using test::expectError;

// "-" and "_" in the intent: its packed form uses "+" and "/" instead.
const std::string kTalkieIntent = "ab-_CDefGHijKLmnOPqrSTuv";

TEST(TalkieFloorSignal, WritesItsMapInOrderAndReadsItBack) {
    const TalkieFloorSignal claim(kTalkieIntent, true);
    const auto map = claim.toJson();
    // This has to be an ASSERT: the loop below writes into four slots without a bounds check, so a
    // fifth entry would land past the array.
    ASSERT_EQ(map.size(), 4u);
    std::array<std::string, 4> keys;
    std::size_t index = 0;
    for (const auto& [key, value] : map) keys[index++] = key.asText();
    EXPECT_EQ(keys, (std::array<std::string, 4>{"kind", "version", "packedIds", "state"}));
    EXPECT_EQ(map.get("kind"), Value("talkieFloor"));
    EXPECT_EQ(map.get("version"), Value(1));
    EXPECT_EQ(map.get("packedIds"), Value("ab+/CDefGHijKLmnOPqrSTuv"));
    EXPECT_EQ(map.get("state"), Value(true));
    EXPECT_EQ(TalkieFloorSignal::parse(Value(map)), claim);
    const TalkieFloorSignal release(kTalkieIntent, false);
    EXPECT_EQ(TalkieFloorSignal::parse(Value(release.toJson())), release);
}

TEST(TalkieFloorSignal, RefusesAnIntentThatIsNoInventoryId) {
    expectError<FormatError>([] { TalkieFloorSignal("short", true); }, "Invalid inventory ID");
}

TEST(TalkieFloorSignal, OtherPayloadsAreNoSignal) {
    const auto valid = TalkieFloorSignal(kTalkieIntent, true).toJson();
    auto otherKind = valid;
    otherKind.set("kind", "talkie");
    auto otherVersion = valid;
    otherVersion.set("version", 2);
    auto textVersion = valid;
    // The version must be the number 1; the text "1" counts as another version, not as a malformed
    // signal.
    textVersion.set("version", "1");
    for (const Value& payload : {Value(), Value("talkieFloor"), Value(Value::List{}), Value(otherKind),
                                 Value(otherVersion), Value(textVersion)}) {
        EXPECT_EQ(TalkieFloorSignal::parse(payload), std::nullopt) << payload.debugString();
    }
}

TEST(TalkieFloorSignal, RefusesMalformedSignals) {
    const auto valid = TalkieFloorSignal(kTalkieIntent, true).toJson();
    const std::array<std::string, 2> two{kTalkieIntent, "ZZZZZZZZZZZZZZZZZZZZZZZZ"};
    struct Case {
        const char* name;
        const char* key;
        Value value;
        const char* message;
    };
    // Kind and version stay valid in these rows, so parse may not answer std::nullopt. Two ids are
    // each valid but one signal carries exactly one intent. The last row has its own message
    // because decoding fails before ids can be counted.
    const Case cases[] = {
        {"two ids", "packedIds", Value(InventoryIds::pack(two)), "Invalid speaking intent"},
        {"no ids", "packedIds", Value(""), "Invalid speaking intent"},
        {"state as text", "state", Value("true"), "Invalid speaking intent"},
        {"state as number", "state", Value(1), "Invalid speaking intent"},
        {"state null", "state", Value(), "Invalid speaking intent"},
        {"ids not base64", "packedIds", Value("a!c"), "Invalid base64"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto map = valid;
        map.set(item.key, item.value);
        expectError<FormatError>([&] { (void)TalkieFloorSignal::parse(Value(map)); }, item.message);
    }
}

}  // namespace
}  // namespace ulvox
