// Which frames may travel as private internet parcels, and the binding of
// the two proposals that every parcel is sealed under.
#include <gtest/gtest.h>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/nostr_event.h"
#include "ulvoxen_app/private_internet/private_internet_packets.h"

namespace ulvox::private_internet {
namespace {

using ulvox::test::expectError;

// Builds an application frame whose prekey tuple starts with 1 and the operation and is padded
// with zeros to the wanted size: deferred(1, 8) carries [1, 1, 0, 0, 0, 0, 0, 0]. The tuple goes
// in as CBOR bytes, not as a nested list. A size below two still gives two elements.
Bytes deferred(std::int64_t operation, std::size_t size) {
    Value::List tuple{Value(1), Value(operation)};
    while (tuple.size() < size) tuple.emplace_back(Value(0));
    return BinaryCodec::frameMap(BinaryFrameType::applicationFrame,
                                 ValueMap{{"type", "deferred"}, {"deferredPrekeys", CanonicalCbor::encode(Value(tuple))}});
}

TEST(PrivateInternetPacketsTest, OnlyDeferredTextsAndReceiptsTravel) {
    const PrivateInternetPackets packets;
    // An accepted receipt has exactly these two keys, and its payload is a map. Two of the refused
    // cases each break one of those conditions.
    const Bytes receipt = BinaryCodec::frameMap(BinaryFrameType::applicationFrame,
                                                ValueMap{{"type", "ack"}, {"payload", ValueMap{{"ackType", "read"}}}});
    EXPECT_EQ(packets.type(deferred(1, 8)), transport::PrivateInternetPacketKind::text);
    EXPECT_EQ(packets.type(receipt), transport::PrivateInternetPacketKind::receipt);
    struct Case {
        const char* name;
        Bytes frame;
        const char* error;
    };
    // The mesh envelope has its own error, so the frame type is told apart from the content. The
    // file offer has the same eight elements as the accepted text and differs only in the
    // operation, 2 instead of 1.
    const std::vector<Case> cases{
        {"a mesh envelope", BinaryCodec::frameMap(BinaryFrameType::meshEnvelope, ValueMap{{"type", "ack"}}),
         kExpectsApplication},
        {"a receipt with a third key",
         BinaryCodec::frameMap(BinaryFrameType::applicationFrame,
                               ValueMap{{"type", "ack"}, {"payload", ValueMap{}}, {"note", "x"}}),
         kOutsideDelivery},
        {"a receipt without a payload map",
         BinaryCodec::frameMap(BinaryFrameType::applicationFrame, ValueMap{{"type", "ack"}, {"payload", "x"}}),
         kOutsideDelivery},
        {"a deferred lot", deferred(0, 4), kOutsideDelivery},
        {"a deferred file offer", deferred(2, 8), kOutsideDelivery},
        {"a plain text", BinaryCodec::frameMap(BinaryFrameType::applicationFrame, ValueMap{{"type", "text"}}),
         kOutsideDelivery},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<FormatError>([&] { (void)packets.type(c.frame); }, c.error);
    }
}

TEST(PrivateInternetPacketsTest, TheBindingNamesBothDirectionsDistinctly) {
    // 64 lower-case hex digits make a well-formed id. The refusals below use the same length in
    // upper case and a single digit, so both case and length count.
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    EXPECT_EQ(PrivateInternetPackets::binding(a, b), "internet:" + a + ":" + b);
    // Two equal ids are well formed, so this refusal comes from the comparison and has its own
    // error.
    expectError<FormatError>([&] { (void)PrivateInternetPackets::binding(a, a); }, kDirectionNotDistinct);
    expectError<FormatError>([&] { (void)PrivateInternetPackets::binding(std::string(64, 'A'), b); },
                             kInvalidNostrHex);
    expectError<FormatError>([&] { (void)PrivateInternetPackets::binding(a, "b"); }, kInvalidNostrHex);
}

}  // namespace
}  // namespace ulvox::private_internet
