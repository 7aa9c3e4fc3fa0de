// The gathering code: the link an organizer shows as a QR code and a joining
// device scans.
//
//   ulvox://gathering/v1/<group>?token=<token>&open=<0|1>&signing=<key>&recipient=<key>
//
// The keys are those of the rotating identity that runs the gathering,
// unpadded base64url of 32 bytes. The reader refuses every text but the
// exact one the writer makes, so a code has one form only.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/lan/app_invitation_qr.h"

namespace ulvox {

struct PeerProfile;

class GatheringQr {
public:
    static constexpr std::size_t kMaxLength = 65536;

    // FormatError "Invalid gathering invitation IDs" unless group and token
    // are 24-character tokens.
    GatheringQr(std::string group, std::string token, bool open, InvitationKeys keys);

    // Reads a code, in this order: "Oversized gathering invitation", a text
    // that is no URI or has another shape ("Unsupported gathering
    // invitation"), "Invalid invitation public key", "Invalid gathering
    // invitation IDs", "Non-canonical gathering invitation". All FormatErrors.
    static GatheringQr parse(std::string_view text);

    const std::string& group() const { return m_group; }
    const std::string& token() const { return m_token; }
    bool open() const { return m_open; }
    const InvitationKeys& keys() const { return m_keys; }

    std::string encode() const;
    // The profile's identity carries exactly these keys.
    bool matches(const PeerProfile& profile) const { return m_keys.matches(profile); }
    // The public identifier of the code's signing key.
    std::string discoveryId() const;

private:
    std::string m_group;
    std::string m_token;
    bool m_open = false;
    InvitationKeys m_keys;
};

}  // namespace ulvox
