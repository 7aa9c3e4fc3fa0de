/*
 * Pins down how the wave policy and the wave photo message are written as positional lists, how
 * leniently they are read back and which error text each bad list gets. The valid cases go through
 * encode and read, some of them also through BinaryCodec as part of a map. The refusal tables
 * match the full message, so a reader that reports a different error fails even though it still
 * throws. On both wires a malformed list and a well-formed list of an unknown version get
 * different messages.
 */
#include "ulvox_protocol/wave_wire.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "test_support/vectors.h"

namespace ulvox {
namespace {

using test::list;

// Has the form the ID check accepts, 24 base64url characters, so cases that reuse it are refused
// for something other than the ID.
const std::string kPhotoId = "AAAAAAAAAAAAAAAAAAAAAAAA";

// ---- wave policy ------------------------------------------------------------

TEST(WavePolicy, EncodesTheBandOrZero) {
    // Having no band still fills the second place, with 0, so the list keeps two items.
    EXPECT_EQ(WavePolicy::encode(std::nullopt), list({1, 0}));
    EXPECT_EQ(WavePolicy::encode(WaveAgeBand::teenagers), list({1, 1}));
    EXPECT_EQ(WavePolicy::encode(WaveAgeBand::adults), list({1, 2}));
}

TEST(WavePolicy, ReadsWholeNumbersAndIgnoresExtraItems) {
    struct Case {
        Value value;
        std::optional<WaveAgeBand> band;
    };
    // A real with a whole value counts as that integer: 2.0 reads as adults, although Value
    // equality itself holds 2 and 2.0 apart. Items after the second have no effect, whatever their
    // kind.
    const Case cases[] = {
        {list({1, 0}), std::nullopt},
        {list({1, 1}), WaveAgeBand::teenagers},
        {list({1, 2}), WaveAgeBand::adults},
        {list({1, 2.0, "extra"}), WaveAgeBand::adults},
        {list({1.0, 1, nullptr, list({})}), WaveAgeBand::teenagers},
    };
    for (const auto& c : cases) EXPECT_EQ(WavePolicy::read(c.value), c.band) << c.value.debugString();
}

TEST(WavePolicy, RefusesMalformedPolicies) {
    const double infinity = std::numeric_limits<double>::infinity();
    struct Case {
        Value value;
        std::string message;
    };
    // The version is judged before the band: {2.0, 9} asks for an update although 9 is no band,
    // while {1, 3} is invalid. Text "1", true and null do not pass for numbers, and 1.5 and
    // infinity are not whole.
    const Case cases[] = {
        {Value(1), "Invalid wave policy"},
        {list({}), "Invalid wave policy"},
        {list({1}), "Invalid wave policy"},
        {list({"1", 1}), "Invalid wave policy"},
        {list({1.5, 1}), "Invalid wave policy"},
        {list({infinity, 1}), "Invalid wave policy"},
        {list({1, 3}), "Invalid wave policy"},
        {list({1, -1}), "Invalid wave policy"},
        {list({1, 1.5}), "Invalid wave policy"},
        {list({1, true}), "Invalid wave policy"},
        {list({1, nullptr}), "Invalid wave policy"},
        {list({2, 1}), "Update required: unsupported wave policy"},
        {list({0, 1}), "Update required: unsupported wave policy"},
        {list({2.0, 9}), "Update required: unsupported wave policy"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)WavePolicy::read(c.value); }), c.message)
            << c.value.debugString();
    }
}

// The policy is nested in a map here, so the list and its integers must also survive packing and
// unpacking.
TEST(WavePolicy, SurvivesThePackedMapOfAWaveMessage) {
    const ValueMap message{{"kind", "wave"}, {"wave", WavePolicy::encode(WaveAgeBand::teenagers)}};
    const ValueMap decoded = BinaryCodec::decodeMap(BinaryCodec::encodeMap(message));
    EXPECT_EQ(WavePolicy::read(decoded.get("wave")), WaveAgeBand::teenagers);
}

// ---- wave photo -------------------------------------------------------------

TEST(WavePhotoWire, PresenceAndControlRoundTrip) {
    // The places are version 1, method 0 for presence, then the flag as a real boolean.
    EXPECT_EQ(WavePhotoWire::presence(true), list({1, 0, true}));
    for (const bool flag : {true, false}) {
        const auto read = WavePhotoWire::read(WavePhotoWire::presence(flag));
        EXPECT_EQ(read.method, WavePhotoMethod::presence);
        EXPECT_EQ(read.presence, flag);
        EXPECT_FALSE(read.control);
    }

    // The photo has 7000 bytes, so the block at 6144 carries the remaining 7000 - 6144 = 856
    // bytes.
    const auto descriptor = ProfilePhotoDescriptor::fromBytes(Bytes(7000, 0x5a));
    const ProfilePhotoControl controls[] = {
        ProfilePhotoControl::query(kPhotoId),
        ProfilePhotoControl::absent(kPhotoId),
        ProfilePhotoControl::offer(kPhotoId, descriptor),
        ProfilePhotoControl::block(kPhotoId, descriptor.digest(), 6144, Bytes(856, 0x5a)),
    };
    for (const auto& control : controls) {
        const Value wire = WavePhotoWire::control(control);
        // Method 1 puts the control's own payload list, unchanged, in the third place.
        EXPECT_EQ(wire, list({1, 1, control.toPayload()}));
        // Through the packed map of a session record, as the peer reads it.
        const ValueMap decoded =
            BinaryCodec::decodeMap(BinaryCodec::encodeMap(ValueMap{{"kind", "wavePhoto"}, {"payload", wire}}));
        const auto read = WavePhotoWire::read(decoded.get("payload"));
        // These two assertions end the test early, so the dereferences of read.control below never
        // touch an empty optional.
        ASSERT_EQ(read.method, WavePhotoMethod::control);
        ASSERT_TRUE(read.control);
        // The wrapped control must read exactly as it does when its payload goes straight to the
        // profile-photo reader.
        EXPECT_EQ(read.control, ProfilePhotoControl::readPayload(control.toPayload()));
        EXPECT_EQ(read.control->method, control.method());
        EXPECT_EQ(read.control->id, kPhotoId);
    }
}

TEST(WavePhotoWire, ReadsWholeRealsAndIgnoresItemsPastTheThird) {
    // Whole reals are accepted for version and method, and "later" and 7 lie past the flag and are
    // ignored.
    const auto presence = WavePhotoWire::read(list({1.0, 0.0, false, "later", 7}));
    EXPECT_EQ(presence.method, WavePhotoMethod::presence);
    EXPECT_FALSE(presence.presence);

    // The same leniency holds one level down: 1.0 and 0.0 in the inner list still mean a version 1
    // query.
    const auto query = WavePhotoWire::read(list({1, 1, list({1.0, 0.0, kPhotoId, nullptr})}));
    ASSERT_TRUE(query.control);
    EXPECT_EQ(query.control->method, ProfilePhotoMethod::query);
}

TEST(WavePhotoWire, RefusesMalformedControls) {
    // The first three items form a valid presence message {1, 0, true}, so the length of 257 is
    // the only ground for refusing this list.
    Value::List tooLong(257, Value(true));
    tooLong[0] = Value(1);
    tooLong[1] = Value(0);
    const Value query = ProfilePhotoControl::query(kPhotoId).toPayload();
    struct Case {
        Value value;
        std::string message;
    };
    // A method that is a whole number but unknown, such as 2 here or 5 in the inner list, asks for
    // an update; a negative or fractional one is malformed. The outer and inner lists follow the
    // same rule under different messages. An inner list needs its fourth item even when that is
    // null, so {1, 0, kPhotoId} is refused.
    const Case cases[] = {
        {Value("wave"), "Invalid wave photo control"},
        {list({1, 0}), "Invalid wave photo control"},
        {Value(tooLong), "Invalid wave photo control"},
        {list({1, -1, true}), "Invalid wave photo control"},
        {list({1, 0.5, true}), "Invalid wave photo control"},
        {list({"1", 0, true}), "Invalid wave photo control"},
        {list({1, 2, true}), "Update required: unsupported wave photo control"},
        {list({2, 0, true}), "Update required: unsupported wave photo control"},
        {list({1, 0, 1}), "Invalid wave photo presence"},
        {list({1, 0, nullptr}), "Invalid wave photo presence"},
        {list({1, 1, true}), "Invalid wave photo payload"},
        {list({1, 1, list({1, 0, kPhotoId})}), "Invalid wave photo payload"},
        {list({1, 1, list({1, -1, kPhotoId, nullptr})}), "Invalid wave photo payload"},
        {list({1, 1, list({1, 0.5, kPhotoId, nullptr})}), "Invalid wave photo payload"},
        {list({1, 1, list({2, 0, kPhotoId, nullptr})}), "Update required: unsupported wave photo payload"},
        {list({1, 1, list({1, 5, kPhotoId, nullptr})}), "Update required: unsupported wave photo payload"},
        // Shapes the profile-photo reader gives nothing for.
        {list({1, 1, list({1, 0, kPhotoId, list({})})}), "Invalid wave photo payload"},
        {list({1, 1, list({1, 0, 42, nullptr})}), "Invalid wave photo payload"},
        // Fields of the right shape out of range keep the reader's own error.
        {list({1, 1, list({1, 0, "not an id", nullptr})}), "Invalid inventory ID"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::errorOf<FormatError>([&] { (void)WavePhotoWire::read(c.value); }), c.message)
            << c.value.debugString();
    }
    // Counterpart to the table: a proper query in the same wrapping is accepted, so the refusals
    // above come from what each case changes.
    EXPECT_NO_THROW((void)WavePhotoWire::read(list({1, 1, query})));
}

}  // namespace
}  // namespace ulvox
