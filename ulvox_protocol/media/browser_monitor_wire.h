// BrowserMonitorWire: the authenticated frames between a browser monitor's
// web page and the monitor device. Every frame is HMAC-SHA-256 under a key
// per direction, derived from the one-time invitation secret the parent
// carried from the device to the browser:
//
//   0      version 1
//   1      direction (0 to the parent, 1 to the monitor)
//   2      kind code (join 1, offer 2, answer 3, poll 4, status 5, stop 6)
//   3..20  session id (18 bytes)
//   21     sequence number, 1 to 4294967295 (big-endian, as all below)
//   25     time in milliseconds, high 32 bits
//   29     time in milliseconds, low 32 bits
//   33     payload length n
//   37     payload
//   37+n   MAC over the "frame" label and bytes 0 to 36+n
//
// Every MAC input begins with "ulvoxen/browser-monitor/v1\0". The monitor
// encodes its answers; it decodes the browser's requests, refusing every
// foreign or altered frame with none. Both screens show a six-digit code
// over both DTLS fingerprints before media flows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

enum class BrowserMonitorDirection : std::uint8_t { toParent = 0, toMonitor = 1 };
enum class BrowserMonitorKind : std::uint8_t { join, offer, answer, poll, status, stop };

inline std::uint8_t browserMonitorKindCode(BrowserMonitorKind kind) { return static_cast<std::uint8_t>(kind) + 1; }

struct BrowserMonitorFrame {
    BrowserMonitorKind kind;
    std::int64_t sequence;
    std::uint64_t timeMs;
    Bytes payload;
};

class BrowserMonitorWire {
public:
    static constexpr std::size_t kHeaderBytes = 37;
    static constexpr std::size_t kMacBytes = 32;
    static constexpr std::size_t kMinFrameBytes = kHeaderBytes + kMacBytes;
    static constexpr std::size_t kMaxFrameBytes = 65536;
    static constexpr std::size_t kMaxPayloadBytes = kMaxFrameBytes - kMinFrameBytes;
    static constexpr std::size_t kIdBytes = 18;

    // FormatError "Invalid browser monitor invitation" unless 24 characters
    // of the base64url alphabet.
    explicit BrowserMonitorWire(std::string_view invitationToken);

    // The base64url form of the session id (the endpoint's path).
    std::string sessionId() const;
    // StateError "Browser monitor retired"; FormatError "Invalid browser
    // monitor frame" for a bad sequence, time, size or kind.
    Bytes encode(BrowserMonitorKind kind, ByteView payload, std::chrono::microseconds elapsed,
                 std::int64_t sequence) const;
    std::optional<BrowserMonitorFrame> decode(ByteView request) const;
    // StateError "Browser monitor retired"; FormatError "Invalid DTLS
    // fingerprint" unless both are 32 bytes.
    std::string compareCode(ByteView monitorFingerprint, ByteView browserFingerprint) const;
    // The code of a comparison digest: its first four bytes, big-endian,
    // modulo one million, in six digits.
    static std::string codeFromDigest(ByteView digest);
    // Overwrites the secret and both keys with zeros.
    void retire();

    bool retired() const { return m_retired; }
    ByteView secret() const { return m_secret.view(); }
    ByteView key(BrowserMonitorDirection direction) const { return m_keys[static_cast<std::size_t>(direction)].view(); }

    // Whether a payload of `kind` may travel in `direction`.
    static bool allows(BrowserMonitorDirection direction, BrowserMonitorKind kind, ByteView payload);

private:
    SecretBytes m_secret;
    std::array<std::uint8_t, kIdBytes> m_id{};
    std::array<SecretBytes, 2> m_keys;
    bool m_retired = false;
};

}  // namespace ulvox
