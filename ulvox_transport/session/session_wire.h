// Wire helpers shared by the parts of a secure session: the protocol
// version, the close reasons several parts use, the marker of a retired wave
// write, strict readers of hello and content entries, the reduced group
// profile, and datagram sequence bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox::session_wire {

inline constexpr std::int64_t kProtocolVersion = 4;

inline constexpr const char* kInvalidConnection = "Invalid or unavailable connection";
inline constexpr const char* kIncompatibleProtocol = "Update required: incompatible protocol";
inline constexpr const char* kConnectionClosed = "Connection closed";
inline constexpr const char* kPairingCapacityReached = "Pairing capacity reached";
inline constexpr const char* kPairingTimedOut = "Pairing timed out";
inline constexpr const char* kPairingDeclined = "Pairing declined";
inline constexpr const char* kSessionClosed = "Session closed";
inline constexpr const char* kConsentRetired = "Conversation consent retired";
inline constexpr const char* kGatheringRetired = "Gathering pairing retired";
inline constexpr const char* kUnavailableConversationRequest = "Unavailable conversation request";

// A write of a pending wave whose writes were retired. The receive loop
// ignores it and the session stays open; a caller of consent learns that the
// conversation request is no longer available.
class RetiredWaveWrite : public StateError {
public:
    RetiredWaveWrite() : StateError(kUnavailableConversationRequest) {}
};

// Exactly the boolean true (a hello flag "holds exactly true").
bool isTrue(const Value& value);
bool isInteger(const Value& value, std::int64_t expected);
// "gathering", "gatheringResume", "fixedGroupResume" or "gatheringRecovery".
bool isGatheringRevealType(std::string_view type);

// The group profile a gathering session announces and receives: the same id,
// name and identity, and nothing more of the person.
PeerProfile reducedGroupProfile(const PeerProfile& profile);
// The compact JSON text of a profile, as the identity exchange sends it.
std::string profileText(const PeerProfile& profile);
// The profile in a JSON text; FormatError "Invalid peer profile" when the
// text holds no object.
PeerProfile profileFromText(const Value& text);

// publicId of a public-key map, or "" when the map is malformed.
std::string publicIdOrEmpty(const ValueMap& publicKeys);
std::string base64Key(const Bytes& key);
// Standard base64 of 32 random bytes.
std::string randomNonceText();

// A mesh frame that may be relayed over a session: type 4 or 9 and above.
bool isMeshFrame(ByteView bytes);

// Datagram sequences: 8 bytes, least significant first.
Bytes sequenceBytes(std::uint64_t sequence);
std::uint64_t sequenceFromBytes(ByteView bytes);

}  // namespace ulvox::session_wire
