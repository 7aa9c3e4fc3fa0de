// What an arriving device says to a gathering's host over their secure
// session: a signed intent to join this gathering through this host in this
// very session (bound by the session transcript), and the challenge an owner
// answers a relayed arrival with, which the arriving device (role 0) and the
// relaying organizer (role 1) each sign.
//
// Intent content: canonical CBOR [1, gathering, open, host id, host signing
// key, host recipient key, transcript, arriving id, arriving name, arriving
// signing key, arriving recipient key], signed after
// "ulvox/group/gathering/arrival/v1:" and sent as [content bytes, signature].
// Challenge: canonical CBOR [1, group, intent reference, token, epoch].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {

class MeshIdentity;

// The fields an arriving device fills in from the scanned code, the host's
// authenticated profile and its own session.
struct GatheringArrivalFields {
    std::string gathering;
    bool open = false;
    std::string hostId;
    std::string hostSigning;
    std::string hostRecipient;
    // Base64 SHA-256 over both session reveals; empty when the session has none.
    std::string transcript;
    std::string arrivingId;
    std::string arrivingName;
    std::string arrivingSigning;
    std::string arrivingRecipient;
};

class GatheringArrivalIntent {
public:
    static constexpr std::string_view kLabel = "ulvox/group/gathering/arrival/v1:";

    // Encodes and signs the fields with the arriving device's identity, then
    // reads the result back as a received intent would be.
    static GatheringArrivalIntent sign(const GatheringArrivalFields& fields, const MeshIdentity& identity);
    // Checks form, not signature: FormatError "Invalid gathering arrival
    // signature" unless the bytes are [bytes, 88-character text], then
    // "Invalid gathering arrival intent" for content breaking a rule.
    static GatheringArrivalIntent decode(ByteView bytes);
    // 44 characters of standard padded base64 that are exactly 32 bytes.
    static bool isKeyText(std::string_view text);

    // The host is this profile (identifier and both keys) and the arriving
    // keys signed the intent; never raises.
    bool verifies(const PeerProfile& host) const noexcept;
    // Whether the intent was made for this host session: the offered code,
    // the host's own identifier, this session's transcript, and the remote
    // profile the session authenticated (identifier and both keys).
    bool belongsTo(std::string_view gathering, bool open, std::string_view hostId, std::string_view transcript,
                   const PeerProfile& remote) const;

    const Bytes& encoded() const { return m_encoded; }
    const Bytes& content() const { return m_content; }
    const std::string& signature() const { return m_signature; }
    const GatheringArrivalFields& fields() const { return m_fields; }
    // {"id", "name", "identity": {"signing", "recipient"}} of the arriving side.
    const PeerProfile& arriving() const { return m_arriving; }
    // SHA-256 of the encoded bytes, 64 lower-case hexadecimal digits.
    const std::string& reference() const;

private:
    GatheringArrivalIntent() = default;

    Bytes m_encoded;
    Bytes m_content;
    std::string m_signature;
    GatheringArrivalFields m_fields;
    PeerProfile m_arriving;
    mutable std::optional<std::string> m_reference;
};

class GatheringAdmissionChallenge {
public:
    static constexpr std::string_view kLabel = "ulvox/group/gathering/admission/v1:";
    // The role byte of each signer of the assertion.
    static constexpr std::uint8_t kArrivingRole = 0;
    static constexpr std::uint8_t kOrganizerRole = 1;

    // The challenge for the intent, read back as a received one would be.
    static GatheringAdmissionChallenge create(const GatheringArrivalIntent& intent, std::string_view token,
                                              std::int64_t epoch);
    // FormatError "Invalid gathering admission challenge" for anything but
    // the five items in their forms.
    static GatheringAdmissionChallenge decode(ByteView bytes);

    bool binds(const GatheringArrivalIntent& intent) const;
    // The signature over the label, the signer's role byte and the challenge.
    std::string sign(const MeshIdentity& identity, bool organizer) const;
    // Never raises; false for a profile without identity keys.
    bool verifies(const PeerProfile& profile, std::string_view signature, bool organizer) const noexcept;

    const std::string& group() const { return m_group; }
    const std::string& intentReference() const { return m_reference; }
    const std::string& token() const { return m_token; }
    std::int64_t epoch() const { return m_epoch; }
    const Bytes& encoded() const { return m_encoded; }

private:
    GatheringAdmissionChallenge() = default;
    Bytes assertion(bool organizer) const;

    std::string m_group;
    std::string m_reference;
    std::string m_token;
    std::int64_t m_epoch = 0;
    Bytes m_encoded;
};

}  // namespace ulvox
