/*
 * Decides which resolved addresses may be used, then covers a relay connection from the HTTP
 * upgrade to its WebSocket frames. relayUpgradeRequest opens the exchange, relayUpgradeHeadEnd
 * finds where the answer stops, and checkRelayUpgradeAnswer ties that answer to the key sent.
 * Bytes after the head are frames: RelayInputBudget judges their headers without storing payloads,
 * and RelayWebSocketFramer then cuts out whole frames. Both classes carry state from chunk to
 * chunk, so an instance serves one stream, fed in order, and is done once it returns a close code.
 */
#include "ulvox_protocol/private_internet/relay_wire.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::private_internet {

namespace {

constexpr std::uint8_t kOpContinuation = 0x0;
constexpr std::uint8_t kOpText = 0x1;
constexpr std::uint8_t kOpBinary = 0x2;
constexpr std::uint8_t kOpClose = 0x8;
constexpr std::uint8_t kOpPing = 0x9;
constexpr std::uint8_t kOpPong = 0xa;

std::string lowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Only the list side is lowered, so `token` must be given in lower case. "keep-alive, Upgrade"
// contains "upgrade".
bool listHasToken(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        if (lowerAscii(trimBlanks(list.substr(0, comma))) == token) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

[[noreturn]] void upgradeFailed() { throw FormatError(kRelayUpgradeFailed); }

}  // namespace

// Expects the bytes in network order, first byte first. Any length other than 4 or 16 is refused.
bool isPublicPrivateRelayAddress(ByteView address) {
    if (address.size() == 4) {
        const int a = address[0], b = address[1], c = address[2];
        if (a == 0 || a >= 224 || a == 10 || a == 127) return false;
        if (a == 100 && b >= 64 && b <= 127) return false;
        if (a == 169 && b == 254) return false;
        if (a == 172 && b >= 16 && b <= 31) return false;
        if (a == 192 && b == 0 && (c == 0 || c == 2)) return false;
        if (a == 192 && b == 88 && c == 99) return false;
        if (a == 192 && b == 168) return false;
        if (a == 198 && (b == 18 || b == 19)) return false;
        if (a == 198 && b == 51 && c == 100) return false;
        if (a == 203 && b == 0 && c == 113) return false;
        return true;
    }
    if (address.size() == 16) {
        const int b0 = address[0], b1 = address[1], b2 = address[2], b3 = address[3];
        // Only 2000::/3 goes on. This one mask already drops loopback, link-local, unique local,
        // multicast and IPv4-mapped addresses, so the lines below just carve exceptions out of
        // that block.
        if ((b0 & 0xe0) != 0x20) return false;
        // 2002::/16 is 6to4, which embeds an IPv4 address that the IPv4 rules above would not see.
        if (b0 == 0x20 && b1 == 0x02) return false;
        if (b0 == 0x20 && b1 == 0x01 && b2 < 2) return false;
        if (b0 == 0x20 && b1 == 0x01 && b2 == 0x0d && b3 == 0xb8) return false;
        if (b0 == 0x3f && b1 == 0xff && b2 < 0x10) return false;
        return true;
    }
    return false;
}

// Chunks may split a frame anywhere: m_held counts the header bytes kept so far and m_skip the
// payload bytes still to pass over. A refusal leaves the header half read, so the stream cannot go
// on afterwards.
std::optional<int> RelayInputBudget::refusal(ByteView chunk) {
    std::size_t at = 0;
    while (at < chunk.size()) {
        if (m_skip > 0) {
            const auto take = static_cast<std::int64_t>(std::min<std::size_t>(chunk.size() - at,
                                                                              static_cast<std::size_t>(m_skip)));
            m_skip -= take;
            at += static_cast<std::size_t>(take);
            continue;
        }
        const std::uint8_t byte = chunk[at++];
        m_header[m_held++] = byte;
        if (m_held == 1) {
            // Judged on the first byte alone. 0x01 (text without FIN) and 0x80 (a continuation)
            // are refused, 0x81 goes on.
            if ((byte & 0x80) == 0 || (byte & 0x0f) == 0) return kCloseUnsupported;
            continue;
        }
        if (m_held == 2) {
            if ((byte & 0x80) != 0) return kCloseProtocolError;
            const int length = byte & 0x7f;
            // Length codes 126 and 127 announce 2 or 8 further length bytes, which makes the
            // header 4 or 10 bytes long.
            m_expected = length == 126 ? 4 : length == 127 ? 10 : 2;
        }
        if (m_held < m_expected) continue;
        std::uint64_t length = m_header[1] & 0x7f;
        if (m_expected > 2) {
            length = 0;
            for (std::size_t i = 2; i < m_expected; ++i) {
                length = (length << 8) | m_header[i];
                // Testing after each byte refuses a huge length early, before the shifts can push
                // bits out of the value under the default limit. The header 81 7e 01 00 gives 256,
                // so 256 bytes are skipped next.
                if (length > m_limit) return kCloseTooBig;
            }
        }
        if (length > m_limit) return kCloseTooBig;
        m_skip = static_cast<std::int64_t>(length);
        m_held = 0;
        m_expected = 2;
    }
    return std::nullopt;
}

std::optional<int> RelayWebSocketFramer::feed(ByteView chunk, std::vector<RelayFrame>& frames) {
    m_pending.insert(m_pending.end(), chunk.begin(), chunk.end());
    std::size_t at = 0;
    while (m_pending.size() - at >= 2) {
        const std::uint8_t first = m_pending[at];
        const std::uint8_t second = m_pending[at + 1];
        std::size_t header = 2;
        std::uint64_t length = second & 0x7f;
        if (length == 126) header = 4;
        if (length == 127) header = 10;
        // An incomplete frame leaves `at` on its first byte, so the next call reads it again from
        // the start.
        if (m_pending.size() - at < header) break;
        if (header > 2) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = (length << 8) | m_pending[at + i];
        }
        // The budget refuses these before they get here; checked again so
        // the framer never trusts its input.
        if ((second & 0x80) != 0) return kCloseProtocolError;
        // Has to precede the wait for the payload, or a frame announcing too much would be
        // buffered while it arrives.
        if (length > m_limit) return kCloseTooBig;
        if (m_pending.size() - at - header < length) break;
        const std::uint8_t opcode = first & 0x0f;
        const bool fin = (first & 0x80) != 0;
        if ((first & 0x70) != 0) return kCloseProtocolError;
        if (!fin || opcode == kOpContinuation) return kCloseUnsupported;
        const bool control = opcode >= 0x8;
        if (control && length > 125) return kCloseProtocolError;
        if (opcode != kOpText && opcode != kOpBinary && opcode != kOpClose && opcode != kOpPing && opcode != kOpPong) {
            return kCloseProtocolError;
        }
        RelayFrame frame;
        frame.opcode = opcode;
        const auto begin = m_pending.begin() + static_cast<std::ptrdiff_t>(at + header);
        frame.payload.assign(begin, begin + static_cast<std::ptrdiff_t>(length));
        at += header + static_cast<std::size_t>(length);
        // The payload is a whole message, since fragments are refused, so a character cannot be
        // split across frames. Frames taken earlier in this call stay in `frames` even when a code
        // is returned.
        if (opcode == kOpText && !isValidUtf8(toString(frame.payload))) return kCloseInvalidText;
        frames.push_back(std::move(frame));
        if (opcode == kOpClose) {
            // Nothing may follow a close frame, so the bytes behind it are dropped.
            m_pending.clear();
            return std::nullopt;
        }
    }
    // Consumed bytes are removed once per call, not once per frame, which avoids moving the
    // remainder repeatedly.
    m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(at));
    return std::nullopt;
}

Bytes RelayWebSocketFramer::frame(std::uint8_t opcode, ByteView payload, const std::uint8_t mask[4]) {
    Bytes out;
    // 14 is the longest header: 2 bytes, 8 of length and 4 of mask.
    out.reserve(payload.size() + 14);
    out.push_back(static_cast<std::uint8_t>(0x80 | (opcode & 0x0f)));
    if (payload.size() < 126) {
        out.push_back(static_cast<std::uint8_t>(0x80 | payload.size()));
    } else if (payload.size() <= 0xffff) {
        // The high bit says that a mask follows. A 200-byte text starts 81 fe 00 c8, then the
        // mask.
        out.push_back(0x80 | 126);
        out.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
        out.push_back(static_cast<std::uint8_t>(payload.size() & 0xff));
    } else {
        out.push_back(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            out.push_back(static_cast<std::uint8_t>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xff));
        }
    }
    out.insert(out.end(), mask, mask + 4);
    for (std::size_t i = 0; i < payload.size(); ++i) out.push_back(payload[i] ^ mask[i % 4]);
    return out;
}

// The code goes high byte first: 1002 becomes 03 ea.
Bytes RelayWebSocketFramer::closePayload(int code) {
    return {static_cast<std::uint8_t>((code >> 8) & 0xff), static_cast<std::uint8_t>(code & 0xff)};
}

std::string relayUpgradeRequest(std::string_view host, std::string_view path, std::string_view key) {
    std::string request = "GET ";
    request += path.empty() ? std::string_view("/") : path;
    request += " HTTP/1.1\r\nHost: ";
    request += host;
    request += "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ";
    request += key;
    request += "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    return request;
}

std::optional<std::size_t> relayUpgradeHeadEnd(ByteView received) {
    // Pass everything received so far, since each call searches from the start. The blank line
    // must end within the head limit; the returned size includes it, so frame bytes may begin
    // right there.
    const std::string_view text(reinterpret_cast<const char*>(received.data()),
                                std::min(received.size(), kRelayUpgradeHeadLimit));
    const std::size_t end = text.find("\r\n\r\n");
    if (end != std::string_view::npos) return end + 4;
    if (received.size() >= kRelayUpgradeHeadLimit) throw FormatError(kRelayUpgradeTooLarge);
    return std::nullopt;
}

void checkRelayUpgradeAnswer(std::string_view head, std::string_view key) {
    const std::size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) upgradeFailed();
    const std::string_view status = head.substr(0, lineEnd);
    // The prefix is 12 characters long, so index 12 must be a blank if present; otherwise
    // "HTTP/1.1 1011" would pass.
    if (!status.starts_with("HTTP/1.1 101") || (status.size() > 12 && status[12] != ' ')) upgradeFailed();
    std::optional<std::string> upgrade, connection, accept;
    std::string_view rest = head.substr(lineEnd + 2);
    while (!rest.empty()) {
        const std::size_t end = rest.find("\r\n");
        if (end == std::string_view::npos) upgradeFailed();
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end + 2);
        if (line.empty()) break;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) upgradeFailed();
        // The name is not trimmed, so "Upgrade : websocket" gives "upgrade " and does not count as
        // the Upgrade header.
        const std::string name = lowerAscii(line.substr(0, colon));
        const std::string value(trimBlanks(line.substr(colon + 1)));
        auto once = [&](std::optional<std::string>& slot) {
            // A repeated header fails the upgrade, so there is no question of which value counts.
            if (slot) upgradeFailed();
            slot = value;
        };
        if (name == "upgrade") once(upgrade);
        else if (name == "connection") once(connection);
        else if (name == "sec-websocket-accept") once(accept);
        else if (name == "sec-websocket-extensions" || name == "sec-websocket-protocol") upgradeFailed();
    }
    if (!upgrade || lowerAscii(*upgrade) != "websocket" || !connection || !listHasToken(*connection, "upgrade") ||
        !accept) {
        upgradeFailed();
    }
    // RFC 6455 fixes this suffix. The key goes in as the text that was sent, not decoded, and the
    // answer must be the Base64 of the SHA-1 digest. Base64 is case-sensitive, which is why header
    // values keep their case above.
    const std::string material = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::uint8_t digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(material.data()), material.size(), digest);
    if (*accept != base64Encode(ByteView(digest, sizeof digest))) upgradeFailed();
}

}  // namespace ulvox::private_internet
