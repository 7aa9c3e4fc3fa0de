// Domain labels. Every signature, seal, key-derivation and MAC input begins
// with a versioned label, so bytes made for one purpose never verify, open or
// derive for another, and a peer on another version is told to update. The
// form is "ulvox/", a purpose of lower-case words joined by "/" and "-", "/v"
// and the version, with ":" when an identifier or further text follows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/errors.h"

namespace ulvox::labels {

// HKDF info of bytes sealed for one recipient.
inline constexpr std::string_view kPrivateSealed = "ulvox/private/sealed/v4";
// Start of the signature input of a signed sealed payload.
inline constexpr std::string_view kPrivateSigned = "ulvox/private/signed/v4:";
// HKDF info of a text sealed for one group member.
inline constexpr std::string_view kGroupSealed = "ulvox/group/sealed/v1";
// HKDF info of group media sealed for one member.
inline constexpr std::string_view kGroupMedia = "ulvox/group/media/v1";
// HKDF info of a private-room key sealed for one member.
inline constexpr std::string_view kPrivateRoomRotationKey = "ulvox/private-room/rotation/key/v1";
// Start of the Noise prologue; the session transcript follows.
inline constexpr std::string_view kNoisePrologue = "ulvox/noise/v4:";
// Start of the identity assertion signed in a session's identity exchange.
inline constexpr std::string_view kIdentityAssertion = "ulvox/identity/v4:";
// Start of the signature input of a mesh envelope; the canonical body follows.
inline constexpr std::string_view kMeshEnvelope = "ulvox/mesh/cbor/v4:";

// Whether purpose is lower-case words (a-z, 0-9) joined by single "/" or "-".
constexpr bool isLabelPurpose(std::string_view purpose) {
    if (purpose.empty()) return false;
    bool previousWasSeparator = true;  // refuses a leading separator
    for (const char c : purpose) {
        const bool separator = c == '/' || c == '-';
        if (separator) {
            if (previousWasSeparator) return false;
        } else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
            return false;
        }
        previousWasSeparator = separator;
    }
    return !previousWasSeparator;
}

// "ulvox/<purpose>/v<version>", with ":" appended when an identifier or
// further text is to follow. ArgumentError "Invalid domain label purpose"
// for a purpose of another form.
inline std::string domainLabel(std::string_view purpose, std::uint32_t version, bool followedByText = false) {
    if (!isLabelPurpose(purpose)) throw ArgumentError("Invalid domain label purpose");
    std::string label = "ulvox/";
    label += purpose;
    label += "/v";
    label += std::to_string(version);
    if (followedByText) label += ':';
    return label;
}

}  // namespace ulvox::labels
