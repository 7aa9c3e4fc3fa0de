// Derivation, framing and authentication of the browser monitor's wire.
#include "ulvox_protocol/media/browser_monitor_wire.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {
namespace {
namespace browser_wire {

// The explicit lengths keep each label's final zero byte, which a view built from the literal
// alone would drop. The zero ends the label, so no label is a prefix of another and a MAC made for
// one purpose cannot stand for another.
constexpr std::string_view kDomain{"ulvoxen/browser-monitor/v1\0", 27};
constexpr std::string_view kIdLabel{"id\0", 3};
constexpr std::string_view kKeyLabel{"key\0", 4};
constexpr std::string_view kFrameLabel{"frame\0", 6};
constexpr std::string_view kCompareLabel{"compare\0", 8};

ByteView text(std::string_view label) {
    return {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()};
}

// HMAC-SHA-256 (RFC 2104) under `key` over the domain label and the parts,
// in order, without gathering them into one buffer; SHA-256 is the
// project's stream over OpenSSL.
std::array<std::uint8_t, 32> mac(ByteView key, std::initializer_list<ByteView> parts) {
    // Starts as zeros, so a key shorter than 64 bytes is padded as HMAC requires. The keys used
    // here have 18 or 32 bytes and skip the hashing branch below.
    std::array<std::uint8_t, 64> block{};
    Bytes hashedKey;
    if (key.size() > block.size()) {
        hashedKey = crypto::sha256(key);
        key = hashedKey;
    }
    std::copy(key.begin(), key.end(), block.begin());
    std::array<std::uint8_t, 64> pad{};
    for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x36;
    crypto::Sha256Stream inner;
    inner.update(pad);
    inner.update(text(kDomain));
    for (const ByteView part : parts) inner.update(part);
    const Bytes innerHash = inner.finish();
    for (std::size_t i = 0; i < block.size(); ++i) pad[i] = block[i] ^ 0x5c;
    crypto::Sha256Stream outer;
    outer.update(pad);
    outer.update(innerHash);
    const Bytes tag = outer.finish();
    // Both buffers still hold the key, plain or XORed with a constant that is easily undone, so
    // they are wiped before the stack is reused.
    wipeMemory(block);
    wipeMemory(pad);
    std::array<std::uint8_t, 32> out{};
    std::copy(tag.begin(), tag.end(), out.begin());
    return out;
}

void putU32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// Does not check bounds: the caller must know that `at + 4` bytes exist.
std::uint32_t getU32(ByteView bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

}  // namespace browser_wire
}  // namespace

using namespace browser_wire;

// Everything is derived from the secret in a fixed order. The id must be complete before the loop,
// because it is part of each key's MAC input.
BrowserMonitorWire::BrowserMonitorWire(std::string_view invitationToken) {
    if (!InventoryIds::isValid(invitationToken)) throw FormatError("Invalid browser monitor invitation");
    m_secret = base64DecodeSecret(invitationToken);
    // 24 base64url characters carry 144 bits, which is 18 bytes, the same length as the session
    // id.
    if (m_secret.size() != kIdBytes) throw FormatError("Invalid browser monitor invitation");
    const auto id = mac(m_secret.view(), {text(kIdLabel)});
    std::memcpy(m_id.data(), id.data(), kIdBytes);
    // The index byte equals the direction's enum value, so m_keys[0] signs frames to the parent
    // and m_keys[1] checks frames to the monitor. A frame sent back in the other direction
    // therefore fails its MAC.
    for (std::uint8_t direction = 0; direction < 2; ++direction) {
        const std::uint8_t index[1] = {direction};
        const auto key = mac(m_secret.view(), {text(kKeyLabel), ByteView(m_id), ByteView(index, 1)});
        m_keys[direction] = SecretBytes(ByteView(key));
    }
}

// Still answers after retire(), which leaves m_id untouched.
std::string BrowserMonitorWire::sessionId() const { return base64UrlEncode(ByteView(m_id)); }

bool BrowserMonitorWire::allows(BrowserMonitorDirection direction, BrowserMonitorKind kind, ByteView payload) {
    const bool toMonitor = direction == BrowserMonitorDirection::toMonitor;
    switch (kind) {
        case BrowserMonitorKind::join:
            return toMonitor && payload.size() == kIdBytes;
        case BrowserMonitorKind::offer:
            return !toMonitor && !payload.empty();
        case BrowserMonitorKind::answer:
            return toMonitor && !payload.empty();
        case BrowserMonitorKind::poll:
            return toMonitor && payload.empty();
        case BrowserMonitorKind::status:
            // The size test comes first, so payload[0] is read only when it exists.
            return !toMonitor && payload.size() == 1 && payload[0] <= 1;
        case BrowserMonitorKind::stop:
            return payload.empty();
    }
    // Reached only by a value outside the enumerators, which a cast can produce.
    return false;
}

Bytes BrowserMonitorWire::encode(BrowserMonitorKind kind, ByteView payload, std::chrono::microseconds elapsed,
                                 std::int64_t sequence) const {
    if (m_retired) throw StateError("Browser monitor retired");
    // The sequence comes from the caller, as this object keeps no counter. Its upper bound is the
    // largest 32-bit value, so the cast below loses nothing. The payload may have at most 65536 -
    // 69 = 65467 bytes.
    if (sequence < 1 || sequence > 4294967295 || elapsed.count() < 0 || payload.size() > kMaxPayloadBytes ||
        static_cast<std::uint8_t>(kind) > static_cast<std::uint8_t>(BrowserMonitorKind::stop) ||
        !allows(BrowserMonitorDirection::toParent, kind, payload)) {
        throw FormatError("Invalid browser monitor frame");
    }
    // Division drops the fraction: 1999 microseconds become 1 millisecond.
    const auto ms = static_cast<std::uint64_t>(elapsed.count() / 1000);
    Bytes out;
    out.reserve(kMinFrameBytes + payload.size());
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(BrowserMonitorDirection::toParent));
    out.push_back(browserMonitorKindCode(kind));
    out.insert(out.end(), m_id.begin(), m_id.end());
    putU32(out, static_cast<std::uint32_t>(sequence));
    putU32(out, static_cast<std::uint32_t>(ms >> 32));
    putU32(out, static_cast<std::uint32_t>(ms & 0xFFFFFFFFu));
    putU32(out, static_cast<std::uint32_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    // The MAC covers everything written so far, so no field may be added or changed after this
    // line.
    const auto tag = mac(m_keys[0].view(), {text(kFrameLabel), ByteView(out)});
    out.insert(out.end(), tag.begin(), tag.end());
    return out;
}

std::optional<BrowserMonitorFrame> BrowserMonitorWire::decode(ByteView request) const {
    if (m_retired) return std::nullopt;
    // This must stay ahead of the fixed-offset reads below: 69 bytes guarantee that the whole
    // header and a MAC are present.
    if (request.size() < kMinFrameBytes || request.size() > kMaxFrameBytes) return std::nullopt;
    if (request[0] != 1 || request[1] != static_cast<std::uint8_t>(BrowserMonitorDirection::toMonitor)) {
        return std::nullopt;
    }
    if (!sameBytes(request.subspan(3, kIdBytes), ByteView(m_id))) return std::nullopt;
    const std::uint32_t sequence = getU32(request, 21);
    if (sequence == 0) return std::nullopt;
    // The stated length must match exactly, so a 100-byte frame has to say 31. Cut or extended
    // frames end here.
    if (getU32(request, 33) != request.size() - kMinFrameBytes) return std::nullopt;
    const ByteView signedPart = request.first(request.size() - kMacBytes);
    const auto tag = mac(m_keys[1].view(), {text(kFrameLabel), signedPart});
    if (!sameBytes(request.last(kMacBytes), ByteView(tag))) return std::nullopt;
    // The kind and payload are judged only once the MAC has matched. Codes 1 to 6 map to
    // enumerators 0 to 5.
    const std::uint8_t code = request[2];
    if (code < 1 || code > 6) return std::nullopt;
    const auto kind = static_cast<BrowserMonitorKind>(code - 1);
    const ByteView payload = request.subspan(kHeaderBytes, request.size() - kMinFrameBytes);
    if (!allows(BrowserMonitorDirection::toMonitor, kind, payload)) return std::nullopt;
    const std::uint64_t time = (std::uint64_t{getU32(request, 25)} << 32) | getU32(request, 29);
    // The payload is copied, so the frame does not depend on the request's buffer.
    return BrowserMonitorFrame{kind, sequence, time, Bytes(payload.begin(), payload.end())};
}

std::string BrowserMonitorWire::codeFromDigest(ByteView digest) {
    // A digest starting 00 0F 42 47 gives 1000007, then 7, and finally "000007". The digest needs
    // at least four bytes. The remainder has at most six digits, so the padding count below cannot
    // go negative.
    const std::uint32_t value = getU32(digest, 0) % 1000000u;
    std::string code = std::to_string(value);
    return std::string(6 - code.size(), '0') + code;
}

std::string BrowserMonitorWire::compareCode(ByteView monitorFingerprint, ByteView browserFingerprint) const {
    if (m_retired) throw StateError("Browser monitor retired");
    if (monitorFingerprint.size() != 32 || browserFingerprint.size() != 32) {
        throw FormatError("Invalid DTLS fingerprint");
    }
    // The order matters: the monitor's fingerprint goes first on both sides, or the codes differ.
    const auto digest =
        mac(m_secret.view(), {text(kCompareLabel), ByteView(m_id), monitorFingerprint, browserFingerprint});
    return codeFromDigest(ByteView(digest));
}

void BrowserMonitorWire::retire() {
    if (m_retired) return;
    // With the flag set, encode and compareCode throw and decode returns none, so the zeroed keys
    // are never used for a MAC.
    m_retired = true;
    wipeMemory(m_secret.span());
    for (SecretBytes& key : m_keys) wipeMemory(key.span());
}

}  // namespace ulvox
