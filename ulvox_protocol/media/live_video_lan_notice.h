// LiveVideoLanNotice: the signed announcement of a public live video's LAN
// listener, published as the "liveVideo" discovery attribute while the
// listener serves. It names the live-video identifier and the listener's
// port, signed by the broadcaster's anonymous alias:
//
//   signed body: ["ulvox/live-video/lan/v1", 1, identifier (18 bytes), port]
//   notice:      [1, identifier (18 bytes), port, signing key (32), signature (64)]
//
// as canonical CBOR of at most 124 bytes, written as padded base64url of at
// most 168 characters. The reader accepts only that one form, signed by the
// alias that discovery advertised; anything else reads as nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class MeshIdentity;

class LiveVideoLanNotice {
public:
    static constexpr std::size_t kMaxBytes = 124;
    static constexpr std::size_t kMaxText = 168;
    static constexpr const char* kDomain = "ulvox/live-video/lan/v1";

    // FormatError "Invalid direct listener" for an invalid identifier or a
    // port outside 1 to 65535; StateError "Live video listener retired" when
    // `current` answers false before or after signing.
    static LiveVideoLanNotice sign(const MeshIdentity& alias, const std::string& liveVideoId,
                                   const std::function<bool()>& current, int port);
    // The notice when every check passes and the signer's public identifier
    // is `expectedSigner`; none otherwise.
    static std::optional<LiveVideoLanNotice> read(std::string_view text, const std::string& expectedSigner);
    // Whether `address` is "ws://" a numeric local address, an explicit port
    // and exactly the live video's path, with nothing else.
    static bool matchesAddress(std::string_view address, const std::string& liveVideoId);

    const std::string& liveVideoId() const { return m_liveVideoId; }
    std::uint16_t port() const { return m_port; }
    const Bytes& bytes() const { return m_bytes; }
    // The bytes as padded base64url.
    std::string text() const;

private:
    LiveVideoLanNotice(std::string liveVideoId, std::uint16_t port, Bytes bytes)
        : m_liveVideoId(std::move(liveVideoId)), m_port(port), m_bytes(std::move(bytes)) {}

    std::string m_liveVideoId;
    std::uint16_t m_port = 0;
    Bytes m_bytes;
};

}  // namespace ulvox
