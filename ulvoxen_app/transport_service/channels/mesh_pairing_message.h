// The pairing message two devices exchange over the mesh to run a secure
// session between them: a packed map in a binary frame of type 7. An
// "invite" asks the peer to start; a "frame" carries one frame written by
// the pairing's secure session under the pairing's session id.
//
// The reader never throws on a well-formed map: a message of the wrong
// shape (unknown type, a session id or data of the wrong kind or size) is
// answered with none, so the receiver drops it silently.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox::transport {

struct MeshPairingMessage {
    // Longest session id a received frame may carry; ours are 32 characters.
    static constexpr std::size_t kMaxSessionIdLength = 64;
    // Most session bytes one frame may carry.
    static constexpr std::size_t kMaxDataBytes = 12000;

    enum class Kind { invite, frame };

    Kind kind = Kind::invite;
    bool verificationOnly = false;
    // Only the boolean true counts; absent for pairings over the mesh.
    bool inPerson = false;
    // Frames only.
    std::string session;
    Bytes data;

    static MeshPairingMessage invite(bool verificationOnly);
    static MeshPairingMessage frame(std::string session, Bytes data, bool verificationOnly);

    // None for a message this device does not take.
    static std::optional<MeshPairingMessage> read(const ValueMap& map);
    // The packed map, "inPerson" written only when set.
    ValueMap toMap() const;
    // The binary frame of type 7 around the packed map.
    Bytes encode() const;

    // The bytes are a session-control frame whose map's "type" is "commit":
    // the first frame of every pairing session. False for anything else,
    // including bytes that do not parse.
    static bool isSessionCommit(ByteView bytes);
};

}  // namespace ulvox::transport
