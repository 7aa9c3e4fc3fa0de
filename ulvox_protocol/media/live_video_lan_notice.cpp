// The live-video notice: signing, reading and the address rule.
#include "ulvox_protocol/media/live_video_lan_notice.h"

#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/lan/lan_uri.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"

namespace ulvox {
namespace {

constexpr std::size_t kNoticeIdBytes = 18;
constexpr std::size_t kNoticeKeyBytes = 32;
constexpr std::size_t kNoticeSignatureBytes = 64;

// sign and read both build the body here, so the signature covers the same bytes on each side. The
// leading domain text keeps it from counting for another kind of message.
Bytes noticeSignedBody(const Bytes& id, std::int64_t port) {
    return CanonicalCbor::encode(Value(Value::List{LiveVideoLanNotice::kDomain, 1, id, port}));
}

Bytes noticeWire(const Bytes& id, std::int64_t port, const Bytes& key, const Bytes& signature) {
    return CanonicalCbor::encode(Value(Value::List{1, id, port, key, signature}));
}

// Collects the differences of all bytes instead of stopping at the first, so the loop's length
// does not depend on where they differ.
bool noticeSameBytes(const Bytes& a, const Bytes& b) {
    if (a.size() != b.size()) return false;
    std::uint8_t difference = 0;
    for (std::size_t at = 0; at < a.size(); ++at) difference = static_cast<std::uint8_t>(difference | (a[at] ^ b[at]));
    return difference == 0;
}

}  // namespace

LiveVideoLanNotice LiveVideoLanNotice::sign(const MeshIdentity& alias, const std::string& liveVideoId,
                                            const std::function<bool()>& current, int port) {
    if (!InventoryIds::isValid(liveVideoId) || port < 1 || port > 65535) throw FormatError("Invalid direct listener");
    if (!current || !current()) throw StateError("Live video listener retired");
    // Adds the '=' signs that fill the last group of four; 24 characters need none.
    const auto id = base64Decode(liveVideoId + std::string(liveVideoId.size() % 4 == 0 ? 0 : 4 - liveVideoId.size() % 4, '='));
    const auto signature = base64Decode(alias.signBytes(noticeSignedBody(id, port)));
    // Asked again because the listener may retire while the signature is being made, and then no
    // notice may come out.
    if (!current()) throw StateError("Live video listener retired");
    const auto key = alias.signingKeyPair().publicKey;
    return LiveVideoLanNotice(liveVideoId, static_cast<std::uint16_t>(port), noticeWire(id, port, key, signature));
}

std::optional<LiveVideoLanNotice> LiveVideoLanNotice::read(std::string_view text, const std::string& expectedSigner) {
    try {
        if (text.empty() || text.size() > kMaxText || text.size() % 4 != 0) return std::nullopt;
        const auto bytes = tryBase64Decode(text);
        // The byte limit is still needed after the text limit, since 168 characters can carry 126
        // bytes. Encoding again and comparing refuses any other spelling of the same bytes.
        if (!bytes || bytes->size() > kMaxBytes || base64UrlEncode(*bytes, true) != text) return std::nullopt;
        const auto value = CanonicalCbor::decode(*bytes);
        const auto* items = value.list();
        if (!items || items->size() != 5) return std::nullopt;
        const auto* version = (*items)[0].integer();
        const auto* id = (*items)[1].bytes();
        const auto* port = (*items)[2].integer();
        const auto* key = (*items)[3].bytes();
        const auto* signature = (*items)[4].bytes();
        if (!version || *version != 1 || !id || id->size() != kNoticeIdBytes || !port || *port < 1 || *port > 65535 ||
            !key || key->size() != kNoticeKeyBytes || !signature || signature->size() != kNoticeSignatureBytes) {
            return std::nullopt;
        }
        const ValueMap publicKeys{{"signing", base64Encode(*key)}};
        // The key travels inside the notice, so a valid signature alone proves only that its
        // holder signed. Deriving the public identifier from the key ties it to the expected
        // alias.
        if (MeshIdentity::publicId(publicKeys) != expectedSigner) return std::nullopt;
        // Rebuilding the notice from its decoded fields refuses input that holds the same values
        // in another encoding.
        if (!noticeSameBytes(noticeWire(*id, *port, *key, *signature), *bytes)) return std::nullopt;
        if (!MeshIdentity::verifyBytes(noticeSignedBody(*id, *port), base64Encode(*signature), publicKeys)) {
            return std::nullopt;
        }
        return LiveVideoLanNotice(base64UrlEncode(*id), static_cast<std::uint16_t>(*port), *bytes);
    } catch (const FormatError&) {
        // Only FormatError becomes an empty result; other exceptions reach the caller.
        return std::nullopt;
    }
}

bool LiveVideoLanNotice::matchesAddress(std::string_view address, const std::string& liveVideoId) {
    if (!InventoryIds::isValid(liveVideoId)) return false;
    const auto uri = readLanUri(address);
    // Five digits at most keep the number small for stoul; 99999 still gets this far and fails the
    // range check below. Comparing the whole path ties the address to this one live video.
    if (!uri || uri->scheme != "ws" || !uri->hasAuthority || uri->userInfo || !uri->port || uri->port->size() > 5 ||
        uri->query || uri->fragment || uri->path != "/ulvox/v1/" + liveVideoId) {
        return false;
    }
    const auto port = std::stoul(*uri->port);
    if (port < 1 || port > 65535) return false;
    auto host = uri->host;
    const bool bracketed = host.size() >= 2 && host.front() == '[';
    // "[fe80::1]" becomes "fe80::1", since the policy below is given the bare address.
    if (bracketed) host = host.substr(1, host.size() - 2);
    // IPv6 in brackets, IPv4 without.
    if (bracketed != (host.find(':') != std::string::npos)) return false;
    return LocalMediaPolicy::localAddress(host, false, true);
}

// Keeps the padding, because read refuses text whose length is not a multiple of four.
std::string LiveVideoLanNotice::text() const { return base64UrlEncode(m_bytes, true); }

}  // namespace ulvox
