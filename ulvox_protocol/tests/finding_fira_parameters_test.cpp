// The FiRa parameter sets: building and reading offers and answers, newer
// formats, every refusal with its message, and the size bound checked before
// any decoding.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"
#include "ulvox_protocol/value.h"

namespace ulvox::finding_fira_cases {
namespace {

// Addresses are accepted at two lengths here, eight bytes and two, while the refusal cases use
// lengths of zero and three.
const Bytes kExtended{1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kShort{0xa1, 0xb2};
const Bytes kKey(16, 0x5a);

// Encodes a raw list without going through the parameter classes, so the tests can also produce
// lists whose values those classes would refuse to build.
Bytes cbor(ValueList items) { return CanonicalCbor::encode(Value(std::move(items))); }

TEST(FindingFiraParameters, AnOfferEncodesToItsFiveItemListAndBack) {
    const FindingFiraOffer offer(9, kExtended, 10, kKey);
    const Bytes encoded = offer.encode();
    // The expected bytes come from a list written out by hand, so a swapped field in encode()
    // fails here even if decode() swapped it back.
    EXPECT_EQ(encoded, cbor({Value(1), Value(kExtended), Value(9), Value(10), Value(kKey)}));
    const auto decoded = FindingFiraOffer::decode(encoded);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, offer);
    EXPECT_EQ(decoded->channel(), 9);
    EXPECT_EQ(decoded->preamble(), 10);
    EXPECT_EQ(decoded->peerAddress(), kExtended);
    EXPECT_TRUE(sameBytes(decoded->sessionKey().view(), kKey));

    const FindingFiraAnswer answer(kShort);
    EXPECT_EQ(answer.encode(), cbor({Value(1), Value(kShort)}));
    // decode() returns an optional, and an empty one is unequal to the answer, so this also fails
    // if nothing was read.
    EXPECT_EQ(FindingFiraAnswer::decode(answer.encode()), answer);
}

TEST(FindingFiraParameters, ExtraItemsAreIgnoredAndANewerVersionGivesNothing) {
    // A sixth item after a complete version 1 list leaves the offer readable, so items can be
    // appended without changing the version. The same holds for a third item in an answer.
    const auto six = FindingFiraOffer::decode(cbor({Value(1), Value(kShort), Value(2), Value(3), Value(kKey), Value("x")}));
    ASSERT_TRUE(six);
    EXPECT_EQ(six->peerAddress(), kShort);
    const auto three = FindingFiraAnswer::decode(cbor({Value(1), Value(kExtended), Value(7)}));
    ASSERT_TRUE(three);
    EXPECT_EQ(three->peerAddress(), kExtended);
    // The version is judged before the number and types of the other items: [2] gives an empty
    // result, whereas [1] is refused as an invalid offer in DecodingRefusals. A reader that
    // counted items first would throw here.
    EXPECT_FALSE(FindingFiraOffer::decode(cbor({Value(2)})));
    EXPECT_FALSE(FindingFiraAnswer::decode(cbor({Value(2), Value("anything")})));
}

TEST(FindingFiraParameters, BuildingRefusals) {
    // Channel and preamble are 64 bits wide so that 2147483648 reaches the constructor unchanged
    // instead of being narrowed on the way.
    struct Case {
        const char* name;
        std::int64_t channel;
        Bytes address;
        std::int64_t preamble;
        Bytes key;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"3-byte address", 9, Bytes(3, 1), 10, kKey, kInvalidFiraAddress},
        {"empty address", 9, Bytes{}, 10, kKey, kInvalidFiraAddress},
        {"15-byte key", 9, kShort, 10, Bytes(15, 1), kInvalidFiraSessionKey},
        {"17-byte key", 9, kShort, 10, Bytes(17, 1), kInvalidFiraSessionKey},
        {"channel 0", 0, kShort, 10, kKey, kInvalidFiraParameters},
        {"channel 2147483648", 2147483648LL, kShort, 10, kKey, kInvalidFiraParameters},
        {"preamble -1", 9, kShort, -1, kKey, kInvalidFiraParameters},
        // The address is checked before the key, the key before the numbers.
        {"all wrong", 0, Bytes(3, 1), 0, Bytes(3, 1), kInvalidFiraAddress},
        {"key and channel wrong", 0, kShort, 10, Bytes(3, 1), kInvalidFiraSessionKey},
    };
    // Each case must match its exact message, which is how the rows with several wrong values show
    // which check runs first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { FindingFiraOffer(c.channel, c.address, c.preamble, c.key); }, c.message);
    }
    // The upper bound is inclusive for both numbers: 2147483647 is accepted, and one more is
    // refused as a channel above.
    EXPECT_NO_THROW(FindingFiraOffer(2147483647, kShort, 2147483647, kKey));
    test::expectError<FormatError>([] { FindingFiraAnswer(Bytes(3, 1)); }, kInvalidFiraAddress);
}

TEST(FindingFiraParameters, DecodingRefusals) {
    // Both decoders read the same bytes. A null answerMessage marks bytes that begin with version
    // 1 and a valid address: the answer reader ignores what follows, so a bad channel, preamble or
    // key gives it nothing to refuse.
    struct Case {
        const char* name;
        Bytes bytes;
        const char* offerMessage;
        const char* answerMessage;
    };
    const Bytes offerTail[] = {kShort};
    (void)offerTail;
    // A wrong type or a missing item is reported as an invalid offer or answer, but a byte string
    // of the wrong length gets the address or key message. An out-of-range channel is an invalid
    // offer here, while the constructor reports the same number as invalid parameters.
    const std::vector<Case> cases = {
        {"version 0", cbor({Value(0), Value(kShort)}), kInvalidFiraVersion, kInvalidFiraVersion},
        {"version 1.5", cbor({Value(1.5), Value(kShort)}), kInvalidFiraVersion, kInvalidFiraVersion},
        {"version as text", cbor({Value("1"), Value(kShort)}), kInvalidFiraVersion, kInvalidFiraVersion},
        {"empty list", cbor({}), kInvalidFiraVersion, kInvalidFiraVersion},
        {"not a list", CanonicalCbor::encode(Value(ValueMap{{"version", 1}})), kInvalidFiraVersion,
         kInvalidFiraVersion},
        {"a number", CanonicalCbor::encode(Value(1)), kInvalidFiraVersion, kInvalidFiraVersion},
        {"channel 2147483648", cbor({Value(1), Value(kShort), Value(2147483648LL), Value(3), Value(kKey)}),
         kInvalidFiraOffer, nullptr},
        {"channel 0", cbor({Value(1), Value(kShort), Value(0), Value(3), Value(kKey)}), kInvalidFiraOffer, nullptr},
        {"preamble 1.5", cbor({Value(1), Value(kShort), Value(2), Value(1.5), Value(kKey)}), kInvalidFiraOffer,
         nullptr},
        {"address as text", cbor({Value(1), Value("ab"), Value(2), Value(3), Value(kKey)}), kInvalidFiraOffer,
         kInvalidFiraAnswer},
        {"four items", cbor({Value(1), Value(kShort), Value(2), Value(3)}), kInvalidFiraOffer, nullptr},
        {"key as text", cbor({Value(1), Value(kShort), Value(2), Value(3), Value("k")}), kInvalidFiraOffer, nullptr},
        {"3-byte address", cbor({Value(1), Value(Bytes(3, 1)), Value(2), Value(3), Value(kKey)}), kInvalidFiraAddress,
         kInvalidFiraAddress},
        {"15-byte key", cbor({Value(1), Value(kShort), Value(2), Value(3), Value(Bytes(15, 1))}),
         kInvalidFiraSessionKey, nullptr},
        {"answer of one item", cbor({Value(1)}), kInvalidFiraOffer, kInvalidFiraAnswer},
        {"8165 bytes", Bytes(8165, 0), kOversizedFiraParameters, kOversizedFiraParameters},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { FindingFiraOffer::decode(c.bytes); }, c.offerMessage);
        // Without this guard the rows that hold no answer message would demand a refusal from
        // bytes the answer reader accepts.
        if (c.answerMessage != nullptr) {
            test::expectError<FormatError>([&] { FindingFiraAnswer::decode(c.bytes); }, c.answerMessage);
        }
    }
}

// Together with the 8165-byte case above this pins the bound as inclusive: 8164 bytes go on to be
// decoded, one byte more is refused for its size.
TEST(FindingFiraParameters, EightThousandOneHundredSixtyFourBytesReachTheCborReader) {
    // Garbage at the bound is the CBOR reader's to refuse, not the size check's.
    const auto message = test::errorOf<FormatError>([] { FindingFiraOffer::decode(Bytes(8164, 0xff)); });
    // The bytes must still be refused with a FormatError. The assertion also protects the
    // dereference below, since errorOf gives an empty result when there is no message.
    ASSERT_TRUE(message);
    EXPECT_NE(*message, kOversizedFiraParameters);
}

}  // namespace
}  // namespace ulvox::finding_fira_cases
