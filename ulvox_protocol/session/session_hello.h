// The hello a secure session commits to and reveals, and the two control
// messages that carry it: the commit (the SHA-256 of the signed hello, with an
// optional LAN admission proof) and the reveal (the signed hello itself).
//
// The hello is read from the reveal the handshake verified; what it says
// about roles and purpose is the session's to judge, but a hello of another
// protocol is refused here with the "Update required" error, so the session
// closes with a reason the user can act on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// The version of the session protocol, in the hello and the commit.
inline constexpr std::int64_t kSessionProtocolVersion = 4;
inline constexpr const char* kIncompatibleSessionProtocol = "Update required: incompatible protocol";
inline constexpr const char* kUnexpectedSessionControl = "Unexpected session control";

struct SessionHello {
    bool initiator = false;
    bool verificationOnly = false;
    // The gathering purpose ("gathering", "gatheringResume", ...), if any.
    std::optional<std::string> type;
    bool supportsSessionPolicy = true;
    bool supportsConsent = true;
    bool supportsGroups = true;
    bool supportsGroupMedia = true;
    bool supportsSociable = false;
    bool requestedConversation = false;
    PeerProfile profile;
    // The committed ephemeral key and the nonce, in the texts the handshake checks.
    std::string key;
    std::string nonce;

    // FormatError kIncompatibleSessionProtocol unless the hello has version 4,
    // Noise XX and binary frames; "Invalid peer profile" without a profile map
    // (and the profile reader's own errors).
    static SessionHello read(const ValueMap& hello);
    ValueMap write() const;

    bool operator==(const SessionHello&) const = default;
};

struct SessionCommit {
    Bytes hash;
    // Travels as "lanAdmission".
    std::optional<Value> lanAdmission;

    ValueMap write() const;
};

struct SessionRevealControl {
    Bytes hello;

    ValueMap write() const;
};

// A received control: the commit's hash and the reveal's hello stay values,
// because the handshake refuses malformed ones with its own errors.
struct ReceivedSessionCommit {
    Value hash;
};
struct ReceivedSessionReveal {
    Value hello;
};
using SessionControl = std::variant<ReceivedSessionCommit, ReceivedSessionReveal>;

// A decoded control map. FormatError kUnexpectedSessionControl for another
// "type", kIncompatibleSessionProtocol for a commit of another version.
SessionControl readSessionControl(const ValueMap& control);

}  // namespace ulvox
