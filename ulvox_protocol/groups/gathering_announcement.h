// The notice an organizer pins for every member of a gathering group (where
// and when the group meets), as a signed wire object: the canonical CBOR
// content [1, group, author, reference, replaces, lifetime in ms, text] and
// the author's signature over "ulvox/group/gathering-announcement/v1:" and
// the content, sent as the canonical CBOR pair [content bytes, signature].
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity;
struct PeerProfile;

class GatheringAnnouncement {
public:
    static constexpr std::string_view kLabel = "ulvox/group/gathering-announcement/v1:";
    static constexpr std::chrono::milliseconds kOneDay{86'400'000};
    static constexpr std::chrono::milliseconds kSevenDays{604'800'000};
    static constexpr std::size_t kMaxTextBytes = 2048;
    static constexpr std::size_t kMaxAuthorLength = 128;

    // Signs an announcement whose reference is the identity's id, ":" and
    // the token; the text is trimmed first. FormatError "Invalid gathering
    // announcement" for content that breaks a rule.
    static GatheringAnnouncement sign(std::string_view author, std::string_view group, const MeshIdentity& identity,
                                      std::chrono::milliseconds lifetime, std::string_view token,
                                      const std::optional<std::string>& replaces, std::string_view text);
    // Reads an encoded announcement and checks its form, not its signature:
    // FormatError "Invalid announcement signature" for a signature that is
    // not 64 bytes of base64 in 88 characters (checked first), "Invalid
    // gathering announcement" for anything else.
    static GatheringAnnouncement decode(ByteView bytes);
    // The form of a reference: 64 lower-case hexadecimal digits, ":" and a
    // 24-character token.
    static bool isReference(std::string_view text);

    // Whether the profile is the author's and its identity signed this
    // announcement; never raises.
    bool verifies(const PeerProfile& profile) const noexcept;

    const Bytes& encoded() const { return m_encoded; }
    const Bytes& content() const { return m_content; }
    const std::string& signature() const { return m_signature; }
    const std::string& group() const { return m_group; }
    const std::string& author() const { return m_author; }
    const std::string& reference() const { return m_reference; }
    const std::optional<std::string>& replaces() const { return m_replaces; }
    std::chrono::milliseconds lifetime() const { return m_lifetime; }
    const std::string& text() const { return m_text; }

private:
    GatheringAnnouncement() = default;

    Bytes m_encoded;
    Bytes m_content;
    std::string m_signature;
    std::string m_group;
    std::string m_author;
    std::string m_reference;
    std::optional<std::string> m_replaces;
    std::chrono::milliseconds m_lifetime{0};
    std::string m_text;
};

}  // namespace ulvox
