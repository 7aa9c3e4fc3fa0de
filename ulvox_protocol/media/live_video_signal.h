// The signals of one live video call between a broadcaster and one viewer,
// and the group invitation that points watchers at a LAN listener.
//
// LiveVideoSignal travels as canonical CBOR of at most 6144 bytes:
//   [1, method, session (18 bytes), viewer (18 bytes), description or null,
//    media line or null, mid or null, group proof or null]
// with the group proof as [member, signature (64 bytes)]. Offers and answers
// carry a session description that passes the live-video media policy;
// candidates carry a numeric host candidate line. The reader accepts only
// the one canonical encoding of a valid signal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class MeshIdentity;
class Value;
struct PeerProfile;

enum class LiveVideoMethod { watch = 0, offer = 1, answer = 2, candidate = 3, stop = 4 };

// What a watch proof binds: the group's roster as the talkie binding fixed
// it, the live video and the viewer's id in the watch signal, both aliases
// and the transcript of the LAN session between them.
struct LiveVideoWatchContext {
    std::string groupId;
    std::int64_t epoch = 0;
    std::string rosterDigest;
    std::string session;
    std::string viewer;
    std::string hostAlias;
    std::string viewerAlias;
    std::string transcript;
};

inline constexpr const char* kLiveVideoMembershipRetired = "Live video membership retired";

// A member's proof, in a group live video's watch, that the viewer belongs
// to the group: the member id (1 to 128 characters) and a 64-byte Ed25519
// signature by the member's device identity over the canonical CBOR array
// ["ulvox/group/live-video/watch/v1", member, group, epoch, digest,
// session, viewer, host alias, viewer alias, transcript].
struct LiveVideoGroupProof {
    std::string member;
    Bytes signature;

    // StateError "Live video membership retired" when `current` fails or the
    // profile's keys are not the identity's own.
    static LiveVideoGroupProof sign(const std::function<bool()>& current, const PeerProfile& member,
                                    const LiveVideoWatchContext& context, const MeshIdentity& identity);
    // True only when the profile is the named member, `current` holds before
    // and after, and the signature verifies under the profile's keys.
    bool verify(const std::function<bool()>& current, const PeerProfile& member,
                const LiveVideoWatchContext& context) const;
    static Bytes body(const std::string& member, const LiveVideoWatchContext& context);

    // FormatError "Invalid group Watch proof" unless [text of 1 to 128
    // characters, 64 bytes].
    static LiveVideoGroupProof parse(const Value& wire);
    Value wire() const;
    bool operator==(const LiveVideoGroupProof&) const = default;
};

class LiveVideoSignal {
public:
    static constexpr std::size_t kMaxBytes = 6144;

    // FormatError "Invalid live video signal" when the method's shape rules
    // or the media policy refuse it.
    LiveVideoSignal(std::string session, LiveVideoMethod method, std::string viewer,
                    std::optional<std::string> description = std::nullopt,
                    std::optional<std::int64_t> mediaLine = std::nullopt, std::optional<std::string> mid = std::nullopt,
                    std::optional<LiveVideoGroupProof> groupProof = std::nullopt);

    // FormatError "Live video signal too large" above 6144 bytes, "Invalid
    // live video signal" for anything but the canonical form of a valid signal.
    static LiveVideoSignal parse(ByteView bytes);
    // FormatError "Live video signal too large" above 6144 bytes.
    Bytes toWire() const;

    LiveVideoMethod method() const { return m_method; }
    const std::string& session() const { return m_session; }
    const std::string& viewer() const { return m_viewer; }
    const std::optional<std::string>& description() const { return m_description; }
    const std::optional<std::int64_t>& mediaLine() const { return m_mediaLine; }
    const std::optional<std::string>& mid() const { return m_mid; }
    const std::optional<LiveVideoGroupProof>& groupProof() const { return m_groupProof; }

private:
    std::string m_session;
    LiveVideoMethod m_method;
    std::string m_viewer;
    std::optional<std::string> m_description;
    std::optional<std::int64_t> m_mediaLine;
    std::optional<std::string> m_mid;
    std::optional<LiveVideoGroupProof> m_groupProof;
};

// An invitation to a group live video hosted on the LAN: the host's alias
// (64 lower-case hexadecimal characters), the live video's id and, when
// given, the listener's address, which must match the live video.
class GroupLiveVideoInvitation {
public:
    // FormatError "Invalid group live video invitation" otherwise.
    static constexpr std::size_t kMaxBytes = 217;
    static constexpr std::size_t kMaxDestination = 128;

    GroupLiveVideoInvitation(std::string alias, std::string session,
                             std::optional<std::string> destination = std::nullopt);

    // The canonical CBOR array [1, session (18 bytes), alias, destination
    // or null].
    Bytes toWire() const;
    // FormatError "Invalid group live video invitation" for anything but 1
    // to 217 bytes holding the canonical form of a valid invitation.
    static GroupLiveVideoInvitation parse(ByteView bytes);
    bool operator==(const GroupLiveVideoInvitation&) const = default;

    const std::string& alias() const { return m_alias; }
    const std::string& session() const { return m_session; }
    const std::optional<std::string>& destination() const { return m_destination; }

private:
    std::string m_alias;
    std::string m_session;
    std::optional<std::string> m_destination;
};

}  // namespace ulvox

namespace ulvox {

// A direct invitation of a contact to a live video, or its withdrawal:
// the canonical CBOR array [1, session (18 bytes), withdrawn], always 22
// bytes.
class LiveVideoInvitation {
public:
    static constexpr std::size_t kWireBytes = 22;

    // FormatError "Invalid direct invitation" unless the session is an
    // inventory id.
    explicit LiveVideoInvitation(std::string session, bool withdrawn = false);

    // FormatError "Invalid direct invitation size" for anything but 22
    // bytes, "Invalid direct invitation" for anything but the canonical form.
    static LiveVideoInvitation parse(ByteView bytes);
    Bytes toWire() const;

    const std::string& session() const { return m_session; }
    bool withdrawn() const { return m_withdrawn; }
    bool operator==(const LiveVideoInvitation&) const = default;

private:
    std::string m_session;
    bool m_withdrawn;
};

}  // namespace ulvox
