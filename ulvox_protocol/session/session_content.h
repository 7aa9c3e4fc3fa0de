// The content messages of a secure session: what travels inside its Noise
// records once the handshake is complete, each a map with a "kind".
//
// Reading is in two steps. sessionContentKind names the message without
// reading its body, so that the session can drop or refuse a message by its
// own state first (a late wave photo from a newer build must not close a
// session that ignores wave photos by then); readSessionContent then reads the
// body strictly, with the error the session closes on.
#pragma once

#include <cstddef>
#include <optional>
#include <variant>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/session/session_identity.h"
#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvox_protocol/value.h"
#include "ulvox_protocol/wave_wire.h"

namespace ulvox {

// Application and gathering payloads are capped at this many bytes each way.
inline constexpr std::size_t kSessionMaxPacketSize = 32768;

enum class SessionContentKind {
    data,
    gatheringData,
    wave,
    wavePhoto,
    sessionPolicy,
    approved,
    declined,
    identity,
    contactRecorded,
    ping,
    pong,
    unknown,
};

// Application data, or a mesh frame relayed over the session.
struct SessionData {
    Bytes data;

    // "Invalid binary application packet" without bytes, "Oversized packet"
    // above kSessionMaxPacketSize.
    static SessionData read(const ValueMap& content);
    // Moves the data out of a decoded record instead of copying it.
    static SessionData read(ValueMap&& content);
    // Moves the data into the map: a packet is not copied on its way out.
    static ValueMap write(Bytes data);
    ValueMap write() const;

    // The packed record of write(data) (BinaryCodec::encodeMap of it),
    // written straight after what `out` holds: records are built in their
    // frame's buffer. packedSize() gives its length.
    static std::size_t packedSize(std::size_t dataSize);
    static void appendPacked(Bytes& out, ByteView data);
    // The data of a packed record that is exactly such a record with at most
    // kSessionMaxPacketSize bytes, as a view into `packed`; none for any
    // other input, which decodeMap and read then take as usual.
    static std::optional<ByteView> viewPacked(ByteView packed);
};

// Gathering data: the payload [1, gathering id, bytes].
struct SessionGatheringData {
    Value gatheringId;
    Bytes data;

    // "Invalid gathering packet" for any other payload.
    static SessionGatheringData read(const ValueMap& content);
    ValueMap write() const;
};

// A conversation request with the band it may be seen by (none: no wave).
struct SessionWave {
    std::optional<WaveAgeBand> band;

    // The wave policy reader's errors.
    static SessionWave read(const ValueMap& content);
    ValueMap write() const;
};

// A wave-photo presence or control: the payload as it travels, and its reading.
struct SessionWavePhoto {
    Value payload;
    ReceivedWavePhoto photo;

    static SessionWavePhoto presence(bool hasPhoto);
    static SessionWavePhoto control(const ProfilePhotoControl& control);
    // The wave-photo reader's errors.
    static SessionWavePhoto read(const ValueMap& content);
    ValueMap write() const;
};

struct SessionPolicyMessage {
    bool requireCodeApproval = false;
    // "contactRecorded": 1, offered by a side that records contacts in person.
    bool offersContactRecording = false;
    // A gathering's own policy.
    std::optional<Value> payload;

    // "Invalid session policy" unless requireCodeApproval is a boolean.
    static SessionPolicyMessage read(const ValueMap& content);
    ValueMap write() const;
};

struct SessionApproval {
    bool automatic = false;
    bool verified = false;

    // Each flag holds only when it is exactly true.
    static SessionApproval read(const ValueMap& content);
    ValueMap write() const;
};

struct SessionDeclined {
    static SessionDeclined read(const ValueMap&) { return {}; }
    ValueMap write() const;
};

struct SessionContactRecorded {
    // "Invalid contact recording confirmation" for a map with anything but its kind.
    static SessionContactRecorded read(const ValueMap& content);
    ValueMap write() const;
};

struct SessionPing {
    static SessionPing read(const ValueMap&) { return {}; }
    ValueMap write() const;
};

struct SessionPong {
    static SessionPong read(const ValueMap&) { return {}; }
    ValueMap write() const;
};

using SessionContent =
    std::variant<SessionData, SessionGatheringData, SessionWave, SessionWavePhoto, SessionPolicyMessage,
                 SessionApproval, SessionDeclined, SessionIdentity, SessionContactRecorded, SessionPing, SessionPong>;

SessionContentKind sessionContentKind(const ValueMap& content);
// FormatError "Unknown packet" for an unknown kind; otherwise the reader of
// the kind's message.
SessionContent readSessionContent(SessionContentKind kind, const ValueMap& content);
// The same, moving application data out of `content`.
SessionContent readSessionContent(SessionContentKind kind, ValueMap&& content);
SessionContent readSessionContent(const ValueMap& content);
ValueMap writeSessionContent(const SessionContent& content);

}  // namespace ulvox
