// What the relay socket reads and writes below the relay client, kept free
// of Qt so that it can be fuzzed: the rule for resolved relay addresses,
// the frame-header budget every incoming byte passes before the WebSocket
// framer sees it, the client's own WebSocket framer, and the upgrade
// request and its bounded answer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox::private_internet {

inline constexpr const char* kRelayNeedsPublicAddress = "Secure relay needs a public address";
inline constexpr const char* kRelayUpgradeFailed = "Secure relay refused the WebSocket upgrade";
inline constexpr const char* kRelayUpgradeTooLarge = "Secure relay upgrade answer too large";

// The largest message payload, both ways.
inline constexpr std::size_t kRelayInboundLimit = 32768;
// The largest upgrade answer head read before it is refused.
inline constexpr std::size_t kRelayUpgradeHeadLimit = 8192;

// WebSocket close codes the socket uses.
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseProtocolError = 1002;
inline constexpr int kCloseUnsupported = 1003;
inline constexpr int kCloseInvalidText = 1007;
inline constexpr int kCloseTooBig = 1009;

// True when a resolved address (4 or 16 raw bytes) may carry relay
// traffic: global unicast, none of the private, shared, loopback, link,
// documentation, benchmark or multicast ranges.
bool isPublicPrivateRelayAddress(ByteView address);

// Walks every received byte as a sequence of server frame headers and
// answers a close code for the first frame that is fragmented (1003),
// masked (1002) or longer than the limit (1009).
class RelayInputBudget {
public:
    explicit RelayInputBudget(std::size_t limit = kRelayInboundLimit) : m_limit(limit) {}
    std::optional<int> refusal(ByteView chunk);

private:
    std::size_t m_limit;
    std::uint8_t m_header[10] = {};
    std::size_t m_held = 0;
    std::size_t m_expected = 2;
    std::int64_t m_skip = 0;
};

// One complete server frame, as the framer hands it on.
struct RelayFrame {
    std::uint8_t opcode = 0;
    Bytes payload;
};

// The client side of the WebSocket framing (RFC 6455) over frames the
// budget already passed: unfragmented, unmasked, bounded.
class RelayWebSocketFramer {
public:
    explicit RelayWebSocketFramer(std::size_t limit = kRelayInboundLimit) : m_limit(limit) {}

    // Appends the received bytes and takes every frame now complete. A frame
    // this side cannot take (reserved bits, an unknown opcode, a control
    // frame over 125 bytes or fragmented, a text that is not UTF-8) ends the
    // stream: its close code is returned and no frame after it.
    std::optional<int> feed(ByteView chunk, std::vector<RelayFrame>& frames);

    // A masked client frame with FIN set.
    static Bytes frame(std::uint8_t opcode, ByteView payload, const std::uint8_t mask[4]);
    static Bytes closePayload(int code);

private:
    std::size_t m_limit;
    Bytes m_pending;
};

// The client's upgrade request: GET with Host, Upgrade, Connection, the key
// and version 13; no extension, protocol or program header.
std::string relayUpgradeRequest(std::string_view host, std::string_view path, std::string_view key);

// The size of the answer head once complete; none while more may come;
// FormatError kRelayUpgradeTooLarge past the head limit.
std::optional<std::size_t> relayUpgradeHeadEnd(ByteView received);

// Checks the answer head: 101, Upgrade websocket, Connection upgrade, the
// accept value of the key, and no extension or protocol the client did not
// offer. FormatError kRelayUpgradeFailed otherwise (a redirect included).
void checkRelayUpgradeAnswer(std::string_view head, std::string_view key);

}  // namespace ulvox::private_internet
