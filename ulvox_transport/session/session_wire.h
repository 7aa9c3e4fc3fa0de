// Wire helpers shared by the companions of a secure session: the close
// reasons several of them use, the reduced group profile, and the few
// checks of hello texts and mesh frames.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/session/session_hello.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/transport_errors.h"

namespace ulvox::session_wire {

inline constexpr const char* kInvalidConnection = "Invalid or unavailable connection";
inline constexpr const char* kIncompatibleProtocol = kIncompatibleSessionProtocol;
inline constexpr const char* kConnectionClosed = "Connection closed";
inline constexpr const char* kPairingCapacityReached = "Pairing capacity reached";
inline constexpr const char* kPairingTimedOut = "Pairing timed out";
inline constexpr const char* kPairingDeclined = "Pairing declined";
inline constexpr const char* kSessionClosed = "Session closed";
inline constexpr const char* kConsentRetired = "Conversation consent retired";
inline constexpr const char* kGatheringRetired = "Gathering pairing retired";
inline constexpr const char* kUnavailableConversationRequest = RetiredWaveWrite::kMessage;
inline constexpr const char* kSessionFramesHeldFull = "Session incoming queue full";

// The frames a session holds while it opens or while one frame's handling
// waits (an in-person recording waits for the user up to the pairing
// deadline): past these the peer is flooding and the session closes. An
// honest peer stays far below: at most 24 receipted sends in flight, and a
// disk transfer's unreceipted segments, about 1,024 frames and 17 MiB.
inline constexpr std::size_t kSessionFramesHeld = 4096;
inline constexpr std::size_t kSessionFrameBytesHeld = 32 * 1024 * 1024;

// "gathering", "gatheringResume", "fixedGroupResume" or "gatheringRecovery".
bool isGatheringRevealType(std::string_view type);

// The group profile a gathering session announces and receives: the same id,
// name and identity, and nothing more of the person.
PeerProfile reducedGroupProfile(const PeerProfile& profile);

// publicId of a public-key map, or "" when the map is malformed.
std::string publicIdOrEmpty(const ValueMap& publicKeys);
// Standard base64 of 32 random bytes.
std::string randomNonceText();

// A mesh frame that may be relayed over a session: type 4 or 9 and above.
bool isMeshFrame(ByteView bytes);

}  // namespace ulvox::session_wire
