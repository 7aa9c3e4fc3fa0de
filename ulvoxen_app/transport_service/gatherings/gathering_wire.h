// The messages gatherings exchange over the mesh, each a typed value with
// its reader and writer:
// - GatheringLinkFrame: a packed map in a binary frame of type 7 that
//   carries the bytes of one gathering exchange's secure session (a joining,
//   resume or recovery exchange) under its session id;
// - GatheringParcelPayload: the "payload" of a gathering application frame
//   (type 6), [1, group, bytes], for group parcels and announcements;
// - GatheringArrivalControl: [1, kind, value] in canonical CBOR, sent inside
//   a joining exchange's session (intent, challenge, confirmation);
// - GatheringDelegationMessage: the "payload" [1, group, step, reference,
//   value] an organizer and the owner trade over their edge.
//
// The link frame reader answers none for anything it does not take, so the
// receiver drops it without an answer; the parcel and delegation readers
// refuse with their own FormatErrors.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox::transport {

inline constexpr const char* kInvalidGatheringParcel = "Invalid gathering parcel";
inline constexpr const char* kInvalidGatheringApproval = "Invalid gathering approval";
inline constexpr const char* kInvalidGatheringApprovalStep = "Invalid gathering approval step";

// Application frame types of gatherings.
inline constexpr const char* kGatheringGroupParcel = "gatheringGroupParcel";
inline constexpr const char* kGatheringAnnouncement = "gatheringAnnouncement";
inline constexpr const char* kGatheringDelegation = "gatheringDelegation";

struct GatheringLinkFrame {
    static constexpr std::size_t kMaxDataBytes = 12000;
    static constexpr std::size_t kSessionIdLength = 32;
    static constexpr std::size_t kSelectorLength = 24;

    // A joining exchange (scanned code), a resume of a route, or the owner's
    // recovery of a member on an earlier epoch.
    enum class Kind { join, resume, recovery };

    Kind kind = Kind::join;
    std::string session;
    Bytes data;
    // Resume and recovery frames only.
    std::optional<std::string> selector;

    // None unless the map is exactly one of the three shapes: "type",
    // "session" (32 characters of base64url) and "data" (at most 12000
    // bytes), and for resume and recovery frames a "payload" selector of 24
    // characters besides.
    static std::optional<GatheringLinkFrame> read(const ValueMap& map);
    // Whether the map's "type" is one of the three gathering frame types.
    static bool isGatheringType(const ValueMap& map);
    static bool isSessionId(std::string_view text);
    static const char* typeName(Kind kind);

    bool routeFrame() const { return kind != Kind::join; }
    ValueMap toMap() const;
    // The binary frame of type 7 around the packed map.
    Bytes encode() const;

    // The bytes are the first frame of a secure session: a session-control
    // frame whose map's "type" is "commit". False for anything else.
    static bool isSessionStart(ByteView bytes);
};

// A link id a gathering exchange or edge may use: "ble:" or "lan:", only
// "ble:" when Bluetooth is required.
bool gatheringLinkId(std::string_view linkId, bool bluetoothOnly = false);

struct GatheringParcelPayload {
    std::string group;
    Bytes bytes;

    // FormatError "Invalid gathering parcel" unless the payload is the list
    // [1, text, bytes].
    static GatheringParcelPayload read(const Value& payload);
    Value toValue() const;
};

// The application frame (type 6) {"type": type, "payload": [1, group, bytes]}.
Bytes gatheringData(std::string_view type, const std::string& group, const Bytes& bytes);

struct GatheringArrivalControl {
    enum class Kind { intent, challenge, confirmed, other };

    Kind kind = Kind::other;
    // The kind as it came, for a log line.
    std::string kindText;
    Value value;

    // None unless the bytes are a canonical CBOR list of three items whose
    // first is the integer 1 and whose second is a text; such a packet is a
    // grant or nothing the exchange takes.
    static std::optional<GatheringArrivalControl> read(ByteView bytes);
    static Bytes write(Kind kind, Value value);

    // The value of "intent" and "challenge": the encoded object.
    const Bytes* objectBytes() const;
    // The value of "confirmed": the challenge bytes and the member's
    // signature, exactly two items.
    struct Confirmation {
        Bytes challenge;
        std::string signature;
    };
    std::optional<Confirmation> confirmation() const;
};

struct GatheringDelegationMessage {
    enum class Step { request, challenge, finish, grant, other };

    std::string group;
    Step step = Step::other;
    std::string stepText;
    // The arrival intent's reference: 64 lowercase hexadecimal characters.
    std::string reference;
    Value value;

    // FormatError "Invalid gathering approval" unless the payload is the
    // list [1, text, text, reference, value].
    static GatheringDelegationMessage read(const Value& payload);
    Value toValue() const;
    static GatheringDelegationMessage make(std::string group, Step step, std::string reference, Value value);

    // The step's value, each FormatError "Invalid gathering approval step"
    // when the step is another or the value has another shape: the encoded
    // intent, challenge or grant of "request", "challenge" and "grant".
    const Bytes& objectBytes() const;
    // "finish": the challenge, the arriving device's and the organizer's
    // signatures.
    struct Finish {
        Bytes challenge;
        std::string arrivingSignature;
        std::string organizerSignature;
    };
    Finish finish() const;
    static const char* stepName(Step step);
};

// The application frame (type 6) {"type": "gatheringDelegation", "payload":
// the message}.
Bytes gatheringDelegationData(const GatheringDelegationMessage& message);

}  // namespace ulvox::transport
