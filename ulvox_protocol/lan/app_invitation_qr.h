// The link of an in-person invitation over the local network, and the keys
// it names. An inviting device shows one link per listening address, as a
// QR code and as text:
//
//   http://<private address>:<port>/ulvox/invite/<token>#v=1&signing=<key>&recipient=<key>
//
// A browser that opens it gets the invitation page; the application reads it,
// connects to ws://<address>:<port>/ulvox/v1/<token> and checks that the peer
// it reached announces the two keys. The keys are those of the inviter's
// rotating discovery identity, written as unpadded base64url of 32 bytes.
//
// The reader refuses everything but the exact text the writer makes, so a
// link has one form only; it never reads more than 65536 characters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct PeerProfile;

// The signing and recipient public keys of an identity, each the unpadded
// base64url text of exactly 32 bytes (43 characters).
class InvitationKeys {
public:
    // FormatError "Invalid invitation public key" unless both are valid keys.
    InvitationKeys(std::string signing, std::string recipient);

    // Reads "signing" and "recipient" of an identity public-key map (standard
    // base64). FormatError "Missing invitation public key" when one is not a
    // text, "Invalid invitation public key" when one is not 32 bytes.
    static InvitationKeys fromIdentity(const ValueMap& publicKeys);
    // The keys of a peer's identity map, counted only when that identity is
    // the profile's identifier; none otherwise.
    static std::optional<InvitationKeys> tryPeer(const PeerProfile& profile);
    // Whether the text decodes to 32 bytes that encode back to the same text.
    static bool isValidKey(std::string_view text);

    const std::string& signing() const { return m_signing; }
    const std::string& recipient() const { return m_recipient; }
    // The identity public-key map (standard base64 with padding).
    ValueMap asIdentity() const;
    // The profile's identity yields keys (tryPeer) and they are these.
    bool matches(const PeerProfile& profile) const;
    // Equal keys, compared in time that does not depend on where they differ.
    bool same(const InvitationKeys& other) const;

private:
    std::string m_signing;
    std::string m_recipient;
};

// The http origin a link names: a private LAN address in its bind form
// (dotted IPv4, or IPv6 without a zone, written in brackets) and a port.
struct InvitationOrigin {
    std::string host;
    std::uint16_t port = 0;

    // "http://host:port" (IPv6 in brackets).
    std::string text() const;
};

class AppInvitationQr {
public:
    static constexpr std::size_t kMaxLength = 65536;
    static constexpr const char* kInvitePath = "/ulvox/invite/";
    static constexpr const char* kSocketPath = "/ulvox/v1/";
    static constexpr const char* kProfileTransferPrefix = "ulvox-profile-transfer:";

    // FormatError "Invalid inventory ID" for a token of another form.
    AppInvitationQr(InvitationOrigin origin, std::string token, InvitationKeys keys);

    // Reads a link, in this order: "Oversized app invitation", a malformed
    // URI or a wrong shape ("Unsupported app invitation"), "Local app
    // invitation address required", "Invalid inventory ID", "Invalid
    // invitation public key", "Non-canonical app invitation". All are
    // FormatErrors.
    static AppInvitationQr parse(std::string_view text);
    // The origin of an http URI that names only a scheme, a private LAN
    // host in its bind form and a written port in 1 to 65535 (any path,
    // query and fragment are the caller's to check); FormatError "Local app
    // invitation address required" otherwise. `path`, `query` and
    // `fragment` receive those parts of the URI when given.
    static InvitationOrigin originFor(std::string_view uri, std::string* path = nullptr,
                                      std::optional<std::string>* query = nullptr,
                                      std::optional<std::string>* fragment = nullptr);

    const InvitationOrigin& origin() const { return m_origin; }
    const std::string& token() const { return m_token; }
    const InvitationKeys& keys() const { return m_keys; }

    std::string encode() const;
    // The invitation page: the origin, "/ulvox/invite/" and the token.
    std::string page() const;
    // The session address: "ws://", the host and port, "/ulvox/v1/" and the token.
    std::string socket() const;
    bool matches(const PeerProfile& profile) const { return m_keys.matches(profile); }

private:
    InvitationOrigin m_origin;
    std::string m_token;
    InvitationKeys m_keys;
};

}  // namespace ulvox
