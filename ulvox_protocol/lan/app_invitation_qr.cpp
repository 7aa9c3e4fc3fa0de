// The invitation link: its keys, its reader and its writer.
#include "ulvox_protocol/lan/app_invitation_qr.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <vector>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/lan/lan_uri.h"
#include "ulvox_protocol/lan_address_policy.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"

namespace ulvox {
namespace {

// These texts are what parse and the key constructors throw, so callers may see them; the one for
// an invalid key serves both a key that is not base64 and a key of the wrong length.
constexpr const char* kInvalidInvitationKey = "Invalid invitation public key";
constexpr const char* kMissingInvitationKey = "Missing invitation public key";
constexpr const char* kOversizedInvitation = "Oversized app invitation";
constexpr const char* kUnsupportedInvitation = "Unsupported app invitation";
constexpr const char* kInvitationAddressRequired = "Local app invitation address required";
constexpr const char* kNonCanonicalInvitation = "Non-canonical app invitation";
constexpr std::size_t kInvitationKeyBytes = 32;

// The unpadded base64url text decoded, or none.
std::optional<Bytes> invitationKeyBytes(std::string_view text) {
    // Padding is restored to a multiple of four before decoding: a key of 43 characters gets one
    // "=", giving 44.
    std::string padded(text);
    while (padded.size() % 4 != 0) padded.push_back('=');
    auto bytes = tryBase64Decode(padded);
    // Encoding back and comparing leaves one spelling per key. 43 characters carry 258 bits for
    // 256 bits of key, so texts that differ just in the two spare bits of the last character could
    // decode to the same bytes; the comparison keeps the one with the encoder's bits.
    if (!bytes || base64UrlEncode(*bytes) != text) return std::nullopt;
    return bytes;
}

// "+" as a space and "%XX" as its byte, as a query string reads.
std::string decodeInvitationComponent(std::string_view text) {
    // Relies on readLanUri having refused broken escapes, because lanUriHexValue does not check
    // its digit. "%2B" gives 2 * 16 + 11 = 43, a "+", while a bare "+" gives a space.
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '+') {
            decoded.push_back(' ');
        } else if (text[at] == '%' && at + 2 < text.size()) {
            decoded.push_back(static_cast<char>(lanUriHexValue(text[at + 1]) * 16 + lanUriHexValue(text[at + 2])));
            // Together with the loop's own step this moves past all three characters of the
            // escape.
            at += 2;
        } else {
            decoded.push_back(text[at]);
        }
    }
    return decoded;
}

// The fragment read as a query string: every key with all its values.
std::map<std::string, std::vector<std::string>> readInvitationParameters(std::string_view text) {
    std::map<std::string, std::vector<std::string>> parameters;
    std::size_t start = 0;
    // The bound is inclusive so that the last element is handled too: its end is text.size(),
    // which puts the next start one past the bound and stops the loop. An empty text makes one
    // pass and adds nothing.
    while (start <= text.size()) {
        const auto end = std::min(text.find('&', start), text.size());
        const auto element = text.substr(start, end - start);
        if (!element.empty()) {
            // An element without "=" is all key and gets an empty value. Only the first "="
            // splits, so "a=b=c" is key "a" with value "b=c".
            const auto equals = element.find('=');
            const auto key = decodeInvitationComponent(element.substr(0, equals));
            const auto value =
                equals == std::string_view::npos ? std::string() : decodeInvitationComponent(element.substr(equals + 1));
            // Repeats are kept rather than overwritten, so that parse can refuse "v=1&v=1" for
            // having two values under one key.
            parameters[key].push_back(value);
        }
        start = end + 1;
    }
    return parameters;
}

}  // namespace

InvitationKeys::InvitationKeys(std::string signing, std::string recipient)
    : m_signing(std::move(signing)), m_recipient(std::move(recipient)) {
    // The check reads the members because the parameters have already been moved from. asIdentity
    // depends on it when it dereferences the decoded keys without a test.
    if (!isValidKey(m_signing) || !isValidKey(m_recipient)) throw FormatError(kInvalidInvitationKey);
}

bool InvitationKeys::isValidKey(std::string_view text) {
    const auto bytes = invitationKeyBytes(text);
    return bytes && bytes->size() == kInvitationKeyBytes;
}

InvitationKeys InvitationKeys::fromIdentity(const ValueMap& publicKeys) {
    const auto* signing = publicKeys.find("signing");
    const auto* recipient = publicKeys.find("recipient");
    if (!signing || !signing->text() || !recipient || !recipient->text()) throw FormatError(kMissingInvitationKey);
    // Changes standard base64 to the unpadded URL form. Length is not looked at here; the
    // constructor call below does that.
    const auto rewrite = [](const std::string& standard) {
        const auto bytes = tryBase64Decode(standard);
        if (!bytes) throw FormatError(kInvalidInvitationKey);
        return base64UrlEncode(*bytes);
    };
    return InvitationKeys(rewrite(*signing->text()), rewrite(*recipient->text()));
}

std::optional<InvitationKeys> InvitationKeys::tryPeer(const PeerProfile& profile) {
    if (!profile.identity) return std::nullopt;
    try {
        auto keys = fromIdentity(*profile.identity);
        // A profile can carry any keys beside any identifier, so the identifier is derived again
        // from the keys and must equal the one announced. Without this, matches would accept a
        // profile that merely copied the invitation's keys under another identifier.
        if (MeshIdentity::publicId(keys.asIdentity()) != profile.id) return std::nullopt;
        return keys;
    } catch (const FormatError&) {
        return std::nullopt;
    } catch (const TypeError&) {
        return std::nullopt;
    }
}

// Gives the form that fromIdentity reads and MeshIdentity::publicId is given in tryPeer: the same
// bytes in the standard alphabet.
ValueMap InvitationKeys::asIdentity() const {
    return ValueMap{{"signing", base64Encode(*invitationKeyBytes(m_signing))},
                    {"recipient", base64Encode(*invitationKeyBytes(m_recipient))}};
}

bool InvitationKeys::matches(const PeerProfile& profile) const {
    const auto peer = tryPeer(profile);
    return peer && same(*peer);
}

bool InvitationKeys::same(const InvitationKeys& other) const {
    const auto equal = [](const std::string& a, const std::string& b) {
        const auto left = invitationKeyBytes(a);
        const auto right = invitationKeyBytes(b);
        if (!left || !right || left->size() != right->size()) return false;
        // Each differing bit is gathered into one byte and the loop has no early exit, so every
        // byte is visited. 0x41 against 0x43 leaves 0x02, which later equal bytes cannot clear.
        std::uint8_t difference = 0;
        for (std::size_t at = 0; at < left->size(); ++at) difference = static_cast<std::uint8_t>(difference | ((*left)[at] ^ (*right)[at]));
        return difference == 0;
    };
    // Both comparisons finish before they are combined; putting the calls straight into the &&
    // would skip the second when the first fails.
    const bool signingEqual = equal(m_signing, other.m_signing);
    const bool recipientEqual = equal(m_recipient, other.m_recipient);
    return signingEqual && recipientEqual;
}

std::string InvitationOrigin::text() const {
    const bool ipv6 = host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

AppInvitationQr::AppInvitationQr(InvitationOrigin origin, std::string token, InvitationKeys keys)
    : m_origin(std::move(origin)), m_token(std::move(token)), m_keys(std::move(keys)) {
    if (!InventoryIds::isValid(m_token)) throw FormatError("Invalid inventory ID");
}

InvitationOrigin AppInvitationQr::originFor(std::string_view text, std::string* path,
                                            std::optional<std::string>* query,
                                            std::optional<std::string>* fragment) {
    const auto read = readLanUri(text);
    if (!read) throw FormatError(kUnsupportedInvitation);
    const auto& uri = *read;
    // The parts are handed out before the scheme, host and port are checked, so a caller's
    // variables may have been written even when this throws.
    if (path) *path = uri.path;
    if (query) *query = uri.query;
    if (fragment) *fragment = uri.fragment;
    std::string scheme = uri.scheme;
    for (auto& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The limit of five digits comes before std::stoul, whose argument is then at most 99999 and
    // cannot overflow; readLanUri has already made sure it holds digits only.
    if (scheme != "http" || !uri.hasAuthority || uri.userInfo || !uri.port || uri.port->size() > 5) {
        throw FormatError(kInvitationAddressRequired);
    }
    const auto port = std::stoul(*uri.port);
    if (port < 1 || port > 65535) throw FormatError(kInvitationAddressRequired);
    std::string host = uri.host;
    const bool bracketed = host.size() >= 2 && host.front() == '[';
    // Drops both brackets, "[::1]" to "::1", since the address policy and InvitationOrigin use the
    // bare address.
    if (bracketed) host = host.substr(1, host.size() - 2);
    // IPv6 only in brackets, IPv4 never; no zone in either.
    if (host.find('%') != std::string::npos || bracketed != (host.find(':') != std::string::npos)) {
        throw FormatError(kInvitationAddressRequired);
    }
    // Refuses host names and loose IPv4 spellings, so nothing here leads to a name lookup.
    if (!bracketed && !parseDottedIpv4(host)) throw FormatError(kInvitationAddressRequired);
    const auto bindForm = privateLanBindAddress(host);
    // The bind form must equal the host as written, so the origin holds exactly the text that was
    // judged private.
    if (!bindForm || *bindForm != host) throw FormatError(kInvitationAddressRequired);
    return InvitationOrigin{host, static_cast<std::uint16_t>(port)};
}

AppInvitationQr AppInvitationQr::parse(std::string_view text) {
    // UTF-8 never has fewer bytes than characters: the byte bound covers both.
    if (text.size() > kMaxLength) throw FormatError(kOversizedInvitation);
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
    auto origin = originFor(text, &path, &query, &fragment);
    const std::string_view prefix = kInvitePath;
    // The prefix must stand at the very start of the path, and a further "/" after it is refused,
    // so what remains is one path segment, the token.
    if (query || !fragment || path.rfind(prefix, 0) != 0 || path.find('/', prefix.size()) != std::string::npos) {
        throw FormatError(kUnsupportedInvitation);
    }
    const auto parameters = readInvitationParameters(*fragment);
    // Gives a value only for a key that occurs exactly once; absent and repeated keys both come
    // back as null.
    const auto single = [&parameters](const char* key) -> const std::string* {
        const auto found = parameters.find(key);
        return found == parameters.end() || found->second.size() != 1 ? nullptr : &found->second.front();
    };
    const auto* version = single("v");
    const auto* signing = single("signing");
    const auto* recipient = single("recipient");
    // Counting distinct keys as well as finding the three refuses any extra parameter, such as
    // "&x=1".
    if (parameters.size() != 3 || !version || *version != "1" || !signing || !recipient) {
        throw FormatError(kUnsupportedInvitation);
    }
    AppInvitationQr link(std::move(origin), path.substr(prefix.size()), InvitationKeys(*signing, *recipient));
    if (link.encode() != text) throw FormatError(kNonCanonicalInvitation);
    return link;
}

std::string AppInvitationQr::encode() const {
    // parse compares against this text, so changing the order or spelling here makes it refuse
    // links written before the change. The keys need no escaping, as base64url uses letters,
    // digits, "-" and "_".
    return page() + "#v=1&signing=" + m_keys.signing() + "&recipient=" + m_keys.recipient();
}

std::string AppInvitationQr::page() const { return m_origin.text() + kInvitePath + m_token; }

// Shares host, port and token with page; the scheme and the path differ.
std::string AppInvitationQr::socket() const {
    const bool ipv6 = m_origin.host.find(':') != std::string::npos;
    const auto host = ipv6 ? "[" + m_origin.host + "]" : m_origin.host;
    return "ws://" + host + ":" + std::to_string(m_origin.port) + kSocketPath + m_token;
}

}  // namespace ulvox
