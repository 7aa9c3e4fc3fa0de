// AckMessage: the acknowledgement that a private message was delivered or
// read, sent inside the secure session the message came through.
//
// Its signature is a keyless SHA-256 digest over its fields: it binds them
// together so that a changed or mis-assembled acknowledgement is noticed,
// and it is never proof of who sent it. Anyone can compute it; the receiver
// takes the sender from the authenticated session the acknowledgement
// arrived in, never from these fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"
#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

// Sent by name, in this order.
enum class AckType : std::uint8_t { delivered, read };

std::string_view ackTypeName(AckType type);
// "AckType." and the name, as logs show it.
std::string ackTypeText(AckType type);

class AckMessage {
public:
    // An acknowledgement made now (the system clock) or at the given time,
    // signed at once.
    static AckMessage create(AckType ackType, std::string originalMessageId, std::string fromDeviceId,
                             std::string toDeviceId, std::optional<MessageTime> timestamp = std::nullopt);

    const std::string& originalMessageId() const { return m_originalMessageId; }
    AckType ackType() const { return m_ackType; }
    // The device that acknowledges.
    const std::string& fromDeviceId() const { return m_fromDeviceId; }
    // The device that sent the acknowledged message.
    const std::string& toDeviceId() const { return m_toDeviceId; }
    MessageTime timestamp() const { return m_timestamp; }
    // 64 lower-case hex digits: the field digest, not an authentication.
    const std::string& signature() const { return m_signature; }

    // {"originalMessageId", "ackType", "fromDeviceId", "toDeviceId",
    // "timestamp" (UTC ISO-8601: milliseconds, microseconds when not zero),
    // "signature"}.
    Value toJson() const;
    // TypeError for a missing or non-text field; the time parser's
    // FormatError for a timestamp that does not parse. An "ackType" that
    // names no type reads as delivered. The signature is kept as sent:
    // verifySignature() tells whether it matches.
    static AckMessage fromJson(const Value& json);

    // Whether the digest over the stored fields equals the stored signature.
    bool verifySignature() const;

    // "AckMessage{originalMessageId: ..., ackType: AckType...., fromDeviceId:
    // ..., toDeviceId: ..., timestamp: ...}".
    std::string toString() const;

    // The message, the type and the two devices; the time and the signature
    // do not count.
    bool operator==(const AckMessage& other) const;

private:
    AckMessage(std::string originalMessageId, AckType ackType, std::string fromDeviceId, std::string toDeviceId,
               MessageTime timestamp, std::string signature);

    // The lower-case hex SHA-256 of "<message>:<type>:<from>:<to>:<milliseconds
    // since the epoch>".
    std::string computeSignature() const;

    std::string m_originalMessageId;
    AckType m_ackType;
    std::string m_fromDeviceId;
    std::string m_toDeviceId;
    MessageTime m_timestamp;
    std::string m_signature;
};

}  // namespace ulvox
