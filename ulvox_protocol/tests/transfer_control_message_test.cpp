// The transfer control's wire form: which received maps are control at all,
// which may cross the Bitchat tunnel, and the size bound before decoding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/transfer_control_message.h"

namespace ulvox {
namespace {

using test::expectError;

const std::string kId = "AAECAwQFBgcICQoLDA0ODxAR";

// The map comes in by value, so the request or response that several cases start from keeps its
// content.
ValueMap changed(ValueMap map, const char* key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// Edits a copy of the nested fastLane map and writes it back whole. The given map must already
// hold a map under that key, because the result of map() is dereferenced directly.
ValueMap withControl(ValueMap map, const char* key, Value value) {
    ValueMap fastLane = *map.get("fastLane").map();
    fastLane.set(key, std::move(value));
    map.set("fastLane", std::move(fastLane));
    return map;
}

TEST(TransferControlMessageTest, TheWriterKeepsTheWireOrder) {
    const ValueMap request = transferControlRequest(kId, "fileReady", ValueMap{{"uniqueId", "f"}});
    std::vector<std::string> keys;
    // Gathering the keys in iteration order makes the comparison depend on their order and not
    // just on which keys are present.
    for (const auto& [key, value] : request) keys.push_back(*key.text());
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "payload", "fastLane"}));
    keys.clear();
    // A retry time is passed so that retryAfterMs appears, and it must come last.
    const ValueMap response = transferControlResponse(kId, "fileReady", {}, 5);
    for (const auto& [key, value] : *response.get("fastLane").map()) {
        keys.push_back(*key.text());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "version", "kind", "method", "body", "retryAfterMs"}));
}

TEST(TransferControlMessageTest, TunnelControlTakesOnlyTheFileMethodsInTheirOwnShape) {
    const ValueMap request = transferControlRequest(kId, "fileInventory", {});
    const ValueMap response = transferControlResponse(kId, "capabilities", {});
    struct Case {
        const char* name;
        ValueMap map;
        bool tunnel;
    };
    // The refused entries, apart from the last, change one thing in a valid message, so each shows
    // one rule: a request travels as ping and a response as pong, the payload's only key is a
    // timestamp equal to the control id, the body is a map and the version is 1. The fastOffer
    // request is well formed and refused for its method alone.
    const std::vector<Case> cases = {
        {"file request", request, true},
        {"capabilities response", response, true},
        {"fileReady", transferControlRequest(kId, "fileReady", {}), true},
        {"fileCancel", transferControlRequest(kId, "fileCancel", {}), true},
        {"fast-lane method", transferControlRequest(kId, "fastOffer", {}), false},
        {"payload with a second key", changed(request, "payload", ValueMap{{"timestamp", kId}, {"extra", 1}}), false},
        {"payload naming another id", changed(request, "payload", ValueMap{{"timestamp", "B" + kId.substr(1)}}), false},
        {"request sent as pong", changed(request, "type", "pong"), false},
        {"response sent as ping", changed(response, "type", "ping"), false},
        {"body not a map", withControl(request, "body", "x"), false},
        {"version 2", withControl(request, "version", 2), false},
        {"no control", ValueMap{{"type", "ping"}, {"payload", ValueMap{{"timestamp", kId}}}}, false},
    };
    for (const Case& item : cases) {
        EXPECT_EQ(isTunnelTransferControl(item.map), item.tunnel) << item.name;
    }
}

TEST(TransferControlMessageTest, ReadingKeepsOnlyValidRetryTimesAndTextKeyedBodies) {
    const ValueMap response = transferControlResponse(kId, "capabilities", ValueMap{{"a", 1}});
    struct Case {
        Value retryAfter;
        std::optional<std::int64_t> kept;
    };
    // Both ends of the range, 0 and 60000, are kept. A value outside it or one that is not an
    // integer is dropped on its own: the reading is still a response with its body intact.
    for (const Case& item :
         {Case{0, 0}, Case{60000, 60000}, Case{60001, std::nullopt}, Case{-1, std::nullopt}, Case{1.5, std::nullopt}}) {
        const auto reading = readTransferControl(withControl(response, "retryAfterMs", item.retryAfter));
        EXPECT_EQ(reading.shape, TransferControlShape::response);
        EXPECT_EQ(reading.retryAfterMs, item.kept) << item.retryAfter.debugString();
        EXPECT_EQ(reading.body, (ValueMap{{"a", 1}}));
    }
    // One key that is not text is enough to drop the whole body.
    const auto numberKeys = readTransferControl(withControl(response, "body", ValueMap{{7, "x"}}));
    EXPECT_FALSE(numberKeys.body.has_value());
}

TEST(TransferControlMessageTest, HostileBytesAreRefusedOrTakenWithoutHarm) {
    // Past the bound: refused before any decoding.
    expectError<FormatError>([] { readTransferControlBytes(Bytes(6145, 0xa0)); }, kOversizedTransferControl);
    // Deep nesting: the packed map's own depth limit refuses it.
    ValueMap deep{{"leaf", 1}};
    for (int i = 0; i < 40; ++i) deep = ValueMap{{"d", deep}};
    Bytes packed;
    // The encoder may itself refuse this depth; packed then stays empty and there is nothing to
    // read. Otherwise the reader must throw.
    try {
        packed = BinaryCodec::encodeMap(transferControlRequest(kId, "m", deep));
    } catch (const Error&) {
    }
    if (!packed.empty()) {
        EXPECT_THROW(readTransferControlBytes(packed), Error);
    }
    // Wrong types everywhere: not control, or taken and ignored.
    const ValueMap wrong{
        {"type", 5}, {"payload", "x"}, {"fastLane", ValueMap{{"id", kId}, {"version", 1}, {"kind", 2}}}};
    // A fastLane map with an id and a version is recognised as control despite the wrong types
    // around it, so it is ignored. A fastLane that is a list is not control at all.
    EXPECT_EQ(readTransferControlBytes(BinaryCodec::encodeMap(wrong)).shape, TransferControlShape::ignored);
    EXPECT_EQ(readTransferControlBytes(BinaryCodec::encodeMap(ValueMap{{"fastLane", Value::List{}}})).shape,
              TransferControlShape::notControl);
}

TEST(TransferControlMessageTest, TheSizeBoundCountsThePackedMap) {
    // The largest body that still fits, found from the packed size.
    const auto packedSize = [](std::size_t length) {
        return BinaryCodec::encodeMap(transferControlRequest(kId, "m", ValueMap{{"b", std::string(length, 'x')}}))
            .size();
    };
    // The search ends at the longest text that fits, whatever the keys and length prefixes add to
    // the packed size. The first loop grows until one more character would pass the bound; the
    // second covers a start that is already too long.
    std::size_t length = 6000;
    while (packedSize(length + 1) <= kTransferControlMaxBytes) ++length;
    while (packedSize(length) > kTransferControlMaxBytes) --length;
    EXPECT_NO_THROW(
        checkTransferControlSize(transferControlRequest(kId, "m", ValueMap{{"b", std::string(length, 'x')}})));
    expectError<FormatError>(
        [&] {
            checkTransferControlSize(transferControlRequest(kId, "m", ValueMap{{"b", std::string(length + 1, 'x')}}));
        },
        kOversizedTransferControl);
    // readTransferControl reports the same excess as a shape, where checkTransferControlSize
    // throws.
    EXPECT_EQ(
        readTransferControl(transferControlRequest(kId, "m", ValueMap{{"b", std::string(length + 1, 'x')}})).shape,
        TransferControlShape::oversized);
}

}  // namespace
}  // namespace ulvox
