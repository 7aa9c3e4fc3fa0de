/*
 * Builds acknowledgements, writes and reads them as JSON, and ties their fields together with a
 * digest. create() computes the digest once and stores it, and toJson() writes that stored value.
 * fromJson() keeps the received signature without checking it, so a receiver has to call
 * verifySignature(), which computes the digest again from the stored fields and compares. The type
 * names feed both the JSON and the digest.
 */
#include "ulvoxen_app/model/ack_message.h"

#include <array>
#include <chrono>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

namespace {

// Indexed by the enum's value, so the order must follow AckType. Renaming an entry also changes
// the digest of each acknowledgement of that type.
constexpr std::array<std::string_view, 2> kAckTypeNames{"delivered", "read"};

// The returned reference points into the map, so it must not outlive it. A missing key ends in the
// same TypeError as a value of another kind.
const std::string& ackRequiredText(const ValueMap& map, std::string_view key) {
    const auto& value = map.get(key);
    const auto* text = value.text();
    if (text == nullptr) {
        std::string message = "Expected text for \"";
        message.append(key).append("\", got ").append(kindName(value.kind()));
        throw TypeError(message);
    }
    return *text;
}

}  // namespace

// at() throws std::out_of_range for a number cast to AckType that has no name.
std::string_view ackTypeName(AckType type) { return kAckTypeNames.at(static_cast<std::size_t>(type)); }

std::string ackTypeText(AckType type) {
    std::string text = "AckType.";
    text.append(ackTypeName(type));
    return text;
}

AckMessage::AckMessage(std::string originalMessageId, AckType ackType, std::string fromDeviceId, std::string toDeviceId,
                       MessageTime timestamp, std::string signature)
    : m_originalMessageId(std::move(originalMessageId)),
      m_ackType(ackType),
      m_fromDeviceId(std::move(fromDeviceId)),
      m_toDeviceId(std::move(toDeviceId)),
      m_timestamp(timestamp),
      m_signature(std::move(signature)) {}

AckMessage AckMessage::create(AckType ackType, std::string originalMessageId, std::string fromDeviceId,
                              std::string toDeviceId, std::optional<MessageTime> timestamp) {
    // The signature starts empty because computeSignature() reads the finished members. value_or()
    // evaluates its argument first, so the clock is read even when a timestamp is given.
    AckMessage ack(std::move(originalMessageId), ackType, std::move(fromDeviceId), std::move(toDeviceId),
                   timestamp.value_or(ProtocolClock::systemWallClock()), {});
    ack.m_signature = ack.computeSignature();
    return ack;
}

std::string AckMessage::computeSignature() const {
    // Parts of a millisecond are dropped: 1234567 microseconds since the epoch count as 1234, so
    // times that differ only below a millisecond give the same digest.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(m_timestamp.time_since_epoch());
    // Order and separators are part of what both sides hash. Message "m1", read, from "a" to "b"
    // at 1234 ms gives "m1:read:a:b:1234".
    std::string fields = m_originalMessageId;
    fields.append(":")
        .append(ackTypeName(m_ackType))
        .append(":")
        .append(m_fromDeviceId)
        .append(":")
        .append(m_toDeviceId)
        .append(":")
        .append(std::to_string(milliseconds.count()));
    return hexEncode(crypto::sha256(asBytes(fields)));
}

Value AckMessage::toJson() const {
    return Value(ValueMap{{Value("originalMessageId"), Value(m_originalMessageId)},
                          {Value("ackType"), Value(ackTypeName(m_ackType))},
                          {Value("fromDeviceId"), Value(m_fromDeviceId)},
                          {Value("toDeviceId"), Value(m_toDeviceId)},
                          {Value("timestamp"), Value(isoTimeText(m_timestamp))},
                          {Value("signature"), Value(m_signature)}});
}

AckMessage AckMessage::fromJson(const Value& json) {
    const ValueMap& map = json.asMap();
    const auto& originalMessageId = ackRequiredText(map, "originalMessageId");
    const auto& fromDeviceId = ackRequiredText(map, "fromDeviceId");
    const auto& toDeviceId = ackRequiredText(map, "toDeviceId");
    const auto& timestamp = ackRequiredText(map, "timestamp");
    const auto& signature = ackRequiredText(map, "signature");
    // A missing, non-text or unknown type stays delivered. If the sender signed over another name,
    // such as "seen", the digest computed here covers "delivered" and verifySignature() returns
    // false.
    AckType type = AckType::delivered;
    if (const auto* name = map.get("ackType").text(); name != nullptr && *name == ackTypeName(AckType::read)) {
        type = AckType::read;
    }
    // Uses the constructor and not create(), which would replace the received signature with a
    // fresh one that matches by construction.
    return AckMessage(originalMessageId, type, fromDeviceId, toDeviceId, decodeMessageTimestamp(timestamp), signature);
}

bool AckMessage::verifySignature() const { return computeSignature() == m_signature; }

std::string AckMessage::toString() const {
    std::string text = "AckMessage{originalMessageId: ";
    text.append(m_originalMessageId)
        .append(", ackType: ")
        .append(ackTypeText(m_ackType))
        .append(", fromDeviceId: ")
        .append(m_fromDeviceId)
        .append(", toDeviceId: ")
        .append(m_toDeviceId)
        .append(", timestamp: ")
        .append(isoTimeText(m_timestamp))
        .append("}");
    return text;
}

bool AckMessage::operator==(const AckMessage& other) const {
    return m_originalMessageId == other.m_originalMessageId && m_ackType == other.m_ackType &&
           m_fromDeviceId == other.m_fromDeviceId && m_toDeviceId == other.m_toDeviceId;
}

}  // namespace ulvox
