// The small wire records of private messaging: the message envelope and its
// refusals, acknowledgements and their field digest, and the metadata of a
// deferred file offer.
#include "ulvoxen_app/model/message_envelope.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support/test_helpers.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/ack_message.h"
#include "ulvoxen_app/model/deferred_file_metadata.h"

namespace ulvox {
namespace {

using std::chrono::microseconds;

TEST(MessageEnvelopeTest, WritesAndReadsTypeAndPayload) {
    // The payload lists b before a on purpose: the written text must keep the order of insertion,
    // not sort the keys.
    const MessageEnvelope envelope{MessageType::ping, ValueMap{{"b", 1}, {"a", "x"}}};
    EXPECT_EQ(envelope.toJson(), R"({"type":"ping","payload":{"b":1,"a":"x"}})");
    const auto read = MessageEnvelope::fromJson(envelope.toJson());
    EXPECT_EQ(read.type, MessageType::ping);
    EXPECT_EQ(read.payload, envelope.payload);

    // An empty payload is valid, in contrast to a missing or null one, which the next test expects
    // to be refused.
    const auto empty = MessageEnvelope::fromJson(R"({"type":"text","payload":{}})");
    EXPECT_EQ(empty.type, MessageType::text);
    EXPECT_TRUE(empty.payload.empty());
    // A contact card is refused when written, not just when read, so an envelope of that type can
    // exist in memory but does not reach the wire through toJson.
    test::expectError<FormatError>(
        [] {
            MessageEnvelope{MessageType::contactCard, {}}.toJson();
        },
        "Contact cards require a dedicated channel");
}

TEST(MessageEnvelopeTest, RefusesEveryMalformedEnvelope) {
    struct Case {
        const char* name;
        std::string text;
        // The refusal of fromMap for the same value, when the text is JSON.
        std::optional<std::string> fromMapError;
    };
    const Case cases[] = {
        {"not JSON", "{\"type\":", std::nullopt},
        {"a list", R"(["text",{}])", "Invalid message envelope"},
        {"no type", R"({"payload":{}})", "Invalid message envelope"},
        {"a type of another kind", R"({"type":4,"payload":{}})", "Invalid message envelope"},
        {"no payload", R"({"type":"text"})", "Invalid message envelope"},
        {"a list payload", R"({"type":"text","payload":[]})", "Invalid message envelope"},
        {"a null payload", R"({"type":"text","payload":null})", "Invalid message envelope"},
        {"a type naming nothing", R"({"type":"video","payload":{}})", "Invalid message type"},
        {"a type in another case", R"({"type":"Text","payload":{}})", "Invalid message type"},
        {"a contact-card type", R"({"type":"contactCard","payload":{}})", "Invalid message type"},
        {"nested past the JSON depth", test::repeat("[", 100) + test::repeat("]", 100), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // fromJson gives one message whatever the cause, even for a type that fromMap would name
        // as invalid. Callers that need the finer reason have to parse first and use fromMap.
        test::expectError<FormatError>([&] { MessageEnvelope::fromJson(c.text); }, "Invalid message envelope");
        // The value is absent where parseJson itself refuses the text, by syntax or by depth,
        // which leaves nothing to hand to fromMap.
        if (c.fromMapError) {
            test::expectError<FormatError>([&] { MessageEnvelope::fromMap(parseJson(c.text)); }, *c.fromMapError);
        }
    }
    // A map from another reader may hold keys of other kinds.
    const Value numericKeys(ValueMap{{"type", "text"}, {"payload", Value(ValueMap{{Value(1), Value(2)}})}});
    // JSON text cannot produce the numeric key inside this payload, so the check is reached
    // through fromMap alone. It applies to the payload's keys as well as to those of the envelope.
    test::expectError<FormatError>([&] { MessageEnvelope::fromMap(numericKeys); }, "Invalid message envelope");
}

// 2024-05-01T12:30:45.123456Z: a non-zero microsecond part.
constexpr MessageTime kAckTime{microseconds(1'714'566'645'123'456)};

// The inputs are fixed, time included, so the digest is the same on each run and can be compared
// with a constant.
AckMessage readAck() { return AckMessage::create(AckType::read, "u-1", "device-b", "device-a", kAckTime); }

TEST(AckMessageTest, SignsTheFieldsAndKeepsMicrosecondsInItsText) {
    const auto ack = readAck();
    // Computed independently (Python hashlib) over "u-1:read:device-b:device-a:1714566645123".
    EXPECT_EQ(ack.signature(), "92611b17f70c693c7e39dda8fe3d5ccc568f09df70cbdff888ee54404cbd763f");
    EXPECT_TRUE(ack.verifySignature());
    const auto json = ack.toJson();
    // The order of the keys is part of the expectation. The signature is taken from the
    // acknowledgement itself, as its value has been checked above.
    EXPECT_EQ(toJsonText(json), R"({"originalMessageId":"u-1","ackType":"read","fromDeviceId":"device-b",)"
                                R"("toDeviceId":"device-a","timestamp":"2024-05-01T12:30:45.123456Z","signature":")" +
                                    ack.signature() + "\"}");
    // Goes through text, not just the map, so that the microseconds are shown to survive being
    // written and parsed.
    const auto read = AckMessage::fromJson(parseJson(toJsonText(json)));
    EXPECT_EQ(read.timestamp(), kAckTime);
    EXPECT_TRUE(read.verifySignature());
    EXPECT_EQ(read.toString(),
              "AckMessage{originalMessageId: u-1, ackType: AckType.read, fromDeviceId: device-b, toDeviceId: "
              "device-a, timestamp: 2024-05-01T12:30:45.123456Z}");

    // Milliseconds only when the microseconds are zero; the digest signs
    // milliseconds, so the same acknowledgement made a few microseconds
    // apart carries the same signature.
    const auto whole = AckMessage::create(AckType::read, "u-1", "device-b", "device-a", kAckTime - microseconds(456));
    EXPECT_EQ(whole.toJson().asMap().get("timestamp"), Value("2024-05-01T12:30:45.123Z"));
    // Both times end in the millisecond 1714566645123, since the 456 microseconds are dropped from
    // the signed text. The signature therefore cannot tell the two apart.
    EXPECT_EQ(whole.signature(), ack.signature());
    EXPECT_TRUE(AckMessage::fromJson(whole.toJson()).verifySignature());
}

TEST(AckMessageTest, ChangingAnySignedFieldBreaksTheSignature) {
    const auto json = readAck().toJson();
    // The changed time differs by a whole millisecond, .124 against .123, because a change in the
    // microseconds alone would leave the digest as it is. The last entry alters the signature and
    // leaves the signed fields intact.
    const std::pair<const char*, Value> changes[] = {
        {"originalMessageId", "u-2"},
        {"ackType", "delivered"},
        {"fromDeviceId", "device-c"},
        {"toDeviceId", "device-c"},
        {"timestamp", "2024-05-01T12:30:45.124Z"},
        {"signature", std::string(64, '0')},
    };
    for (const auto& [key, value] : changes) {
        ValueMap changed = json.asMap();
        changed.set(Value(key), value);
        // Reading does not compare the signature with the fields: a record that was altered is
        // still returned. Code that relies on the contents has to call verifySignature itself.
        EXPECT_FALSE(AckMessage::fromJson(Value(changed)).verifySignature()) << key;
    }
    // The same instant in another zone is the same timestamp.
    ValueMap shifted = json.asMap();
    // 14:30:45 at an offset of two hours is 12:30:45 UTC. The digest is built from the instant,
    // not from the text received, so a different spelling of the time still verifies.
    shifted.set(Value("timestamp"), Value("2024-05-01T14:30:45.123456+02:00"));
    EXPECT_TRUE(AckMessage::fromJson(Value(shifted)).verifySignature());
}

TEST(AckMessageTest, EqualityIgnoresTimeAndSignature) {
    const auto ack = readAck();
    // An acknowledgement counts as the same when its message, type and two devices match, so one
    // made an hour later is equal.
    EXPECT_EQ(ack, AckMessage::create(AckType::read, "u-1", "device-b", "device-a", kAckTime + std::chrono::hours(1)));
    ValueMap forged = ack.toJson().asMap();
    forged.set(Value("signature"), Value("forged"));
    // Equality also holds with a signature that does not verify, so finding an equal
    // acknowledgement says nothing about whether it is genuine.
    EXPECT_EQ(ack, AckMessage::fromJson(Value(forged)));
    EXPECT_NE(ack, AckMessage::create(AckType::delivered, "u-1", "device-b", "device-a", kAckTime));
    // The direction counts: swapping the two devices gives a different acknowledgement.
    EXPECT_NE(ack, AckMessage::create(AckType::read, "u-1", "device-a", "device-b", kAckTime));
}

TEST(AckMessageTest, ReadsLenientTypesAndRefusesMissingFields) {
    ValueMap unknownType = readAck().toJson().asMap();
    unknownType.set(Value("ackType"), Value("seen"));
    // An unknown type is read as delivered, the weaker statement, instead of being refused. The
    // same goes for a type that is not text at all. The signature still covers the type, so such a
    // record would have to be verified separately.
    EXPECT_EQ(AckMessage::fromJson(Value(unknownType)).ackType(), AckType::delivered);
    unknownType.set(Value("ackType"), Value(1));
    EXPECT_EQ(AckMessage::fromJson(Value(unknownType)).ackType(), AckType::delivered);

    // The type is left out of this list because a bad value there falls back instead of failing.
    // For the others, both a missing value and one of another kind raise a TypeError that names
    // the key and what was found.
    for (const char* key : {"originalMessageId", "fromDeviceId", "toDeviceId", "timestamp", "signature"}) {
        ValueMap missing = readAck().toJson().asMap();
        missing.erase(key);
        test::expectError<TypeError>([&] { AckMessage::fromJson(Value(missing)); },
                                     std::string("Expected text for \"") + key + "\", got null");
        ValueMap number = readAck().toJson().asMap();
        number.set(Value(key), Value(5));
        test::expectError<TypeError>([&] { AckMessage::fromJson(Value(number)); },
                                     std::string("Expected text for \"") + key + "\", got integer");
    }
    ValueMap badTime = readAck().toJson().asMap();
    badTime.set(Value("timestamp"), Value("2024-05-01T25:00:00Z"));
    // The time is text, so the kind is right and the failure is a FormatError instead of a
    // TypeError: hour 25 does not exist.
    test::expectError<FormatError>([&] { AckMessage::fromJson(Value(badTime)); }, "Invalid date format");
}

const std::string kOfferDigest(64, 'a');

// The valid offer that the refusals start from. It contains a null path and an SOS flag set to
// false, so those two keys may be present as long as they carry nothing. The size is the largest
// one allowed; one byte more is refused below.
ValueMap fileOffer() {
    return ValueMap{{"type", "file"},
                    {"payload", Value(ValueMap{{"messageType", "file"},
                                               {"fromDeviceId", "sender"},
                                               {"toDeviceId", "recipient"},
                                               {"uniqueId", "u-1"},
                                               {"fileName", "a.jpg"},
                                               {"fileSize", 2'000'000'000},
                                               {"fileHash", kOfferDigest},
                                               {"filePath", nullptr},
                                               {"sos", false}})}};
}

TEST(DeferredFileMetadataTest, KeepsWhatTheProtectedDeliveryBinds) {
    // The arguments name the expected recipient first and the sender second, and both must match
    // the payload. Of the offer, the unique id, the size and the digest are kept; the file name is
    // not part of the result.
    EXPECT_EQ(DeferredFileMetadata::read(Value(fileOffer()), "recipient", "sender"),
              (DeferredFileMetadata{"u-1", 2'000'000'000, kOfferDigest}));
}

TEST(DeferredFileMetadataTest, RefusesEveryOtherOffer) {
    struct Case {
        const char* name;
        // Set in the payload (a null value included), or removed when the
        // value is absent; "type" changes the envelope itself.
        std::string key;
        // Two kinds of nothing have to be told apart: an empty optional removes the key, while an
        // optional holding a null Value stores a null. The chunk list and file segment cases need
        // the second, because their mere presence is refused.
        std::optional<Value> value;
        std::string error;
    };
    // The first message covers the envelope, the two devices and keys that have no place in such
    // an offer. The second covers the three values that are kept: id, size and digest. A case that
    // expects the second must therefore leave everything else valid.
    const std::string offer = "Invalid protected file offer";
    const std::string metadata = "Invalid protected file metadata";
    const Case cases[] = {
        {"a text envelope", "type", Value("text"), offer},
        {"a text message", "messageType", Value("text"), offer},
        {"a third device as sender", "fromDeviceId", Value("third"), offer},
        {"a third device as recipient", "toDeviceId", Value("third"), offer},
        {"no recipient", "toDeviceId", std::nullopt, offer},
        {"a local path", "filePath", Value("/home/ann/a.jpg"), offer},
        {"a transfer id", "filePayloadId", Value(3), offer},
        {"a group conversation", "conversationId", Value("group:g"), offer},
        {"location data", "location", parseJson(R"({"latitudeE7":1,"longitudeE7":2})"), offer},
        {"an arrival", "arrival", Value(ValueMap{{"id", "x"}}), offer},
        {"an SOS update", "sosUpdate", parseJson(R"({"ref":"s","status":"info"})"), offer},
        {"an SOS", "sos", Value(true), offer},
        {"chunk data", "chunk", Value("AAAA"), offer},
        {"a null chunk list", "chunks", Value(), offer},
        {"a file segment", "fileSegment", Value(), offer},
        {"a done marker", "done", Value(false), offer},
        {"no unique id", "uniqueId", std::nullopt, metadata},
        {"an empty unique id", "uniqueId", Value(""), metadata},
        {"a unique id of 129 characters", "uniqueId", Value(std::string(129, 'u')), metadata},
        {"a negative size", "fileSize", Value(-1), metadata},
        {"a size past the limit", "fileSize", Value(2'000'000'001), metadata},
        {"a size as text", "fileSize", Value("10"), metadata},
        {"an upper-case digest", "fileHash", Value(std::string(64, 'A')), metadata},
        {"a short digest", "fileHash", Value(std::string(63, 'a')), metadata},
        {"no digest", "fileHash", std::nullopt, metadata},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ValueMap envelope = fileOffer();
        if (c.key == "type") {
            envelope.set(Value("type"), *c.value);
        } else {
            // The payload is edited as a copy, so it has to be put back into the envelope
            // afterwards; without that step the case would read the unchanged, valid offer.
            ValueMap payload = envelope.get("payload").asMap();
            if (c.value) {
                payload.set(Value(c.key), *c.value);
            } else {
                payload.erase(c.key);
            }
            envelope.set(Value("payload"), Value(std::move(payload)));
        }
        test::expectError<FormatError>([&] { DeferredFileMetadata::read(Value(envelope), "recipient", "sender"); },
                                       c.error);
    }
    // The unique id limit counts UTF-16 code units, and the sizes at their bounds pass.
    ValueMap bounds = fileOffer();
    ValueMap payload = bounds.get("payload").asMap();
    // This letter takes two bytes in UTF-8 and one UTF-16 unit, so the id is 256 bytes long but
    // 128 units and just fits. A check by bytes would refuse it.
    payload.set(Value("uniqueId"), Value(test::repeat("\u00e9", 128)));
    payload.set(Value("fileSize"), Value(0));
    bounds.set(Value("payload"), Value(payload));
    // An empty file is a valid offer: zero passes while -1 is refused.
    EXPECT_EQ(DeferredFileMetadata::read(Value(bounds), "recipient", "sender").fileSize, 0);
    // The same offer, read with the two devices swapped, is refused. It was valid a line earlier,
    // so the direction is what fails.
    test::expectError<FormatError>([&] { DeferredFileMetadata::read(Value(bounds), "sender", "recipient"); },
                                   "Invalid protected file offer");
}

}  // namespace
}  // namespace ulvox
