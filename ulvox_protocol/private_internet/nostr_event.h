// The Nostr event of NIP-01: its JSON form, its identifier (SHA-256 of the
// NIP-01 serialisation), strict reading of events that come from relays or
// out of decrypted layers, and signing and verification with the curve.
// Events are immutable: signing makes a new one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox::private_internet {

class PrivateInternetCurve;

inline constexpr const char* kInvalidNostrHex = "Invalid Nostr hexadecimal field";
inline constexpr const char* kInvalidNostrPublicKey = "Invalid Nostr public key";
inline constexpr const char* kInvalidNostrTimeOrKind = "Invalid Nostr timestamp or kind";
inline constexpr const char* kInvalidNostrSigning = "Invalid Nostr signing key or event";
inline constexpr const char* kInvalidNostrSignatureLength = "Invalid Nostr signature length";
inline constexpr const char* kInvalidNostrFields = "Invalid Nostr event fields";
inline constexpr const char* kInvalidNostrValues = "Invalid Nostr event values";
inline constexpr const char* kInvalidNostrTag = "Invalid Nostr event tag";
inline constexpr const char* kInvalidNostrId = "Invalid Nostr event ID";

// Largest created_at: the largest integer a binary64 holds exactly.
inline constexpr std::int64_t kMaximumNostrTime = 9007199254740991;
inline constexpr std::int64_t kMaximumNostrKind = 65535;

// The bytes of lower-case hexadecimal text of exactly 2 * length digits;
// FormatError kInvalidNostrHex otherwise (upper case included).
Bytes nostrBytes(std::string_view text, std::size_t length);
// Lower-case hexadecimal, two digits per byte.
std::string nostrHex(ByteView bytes);
// True for exactly `length` bytes' worth of lower-case hexadecimal digits.
bool isNostrHex(std::string_view text, std::size_t length);

using NostrTag = std::vector<std::string>;

class NostrEvent {
public:
    // An unsigned event. FormatError kInvalidNostrPublicKey for a key that is
    // not 32 bytes, kInvalidNostrTimeOrKind outside the ranges; an empty tag
    // is ArgumentError (a caller's mistake, never outside input).
    static NostrEvent unsignedEvent(ByteView publicKey, std::string content, std::int64_t createdAt,
                                    std::int64_t kind, std::vector<NostrTag> tags);

    // The same event signed over its 32 identifier bytes. FormatError
    // kInvalidNostrSigning unless unsigned, both values 32 bytes and the
    // secret's public key the event's.
    NostrEvent sign(const PrivateInternetCurve& curve, ByteView secret, ByteView auxiliary) const;
    // False for an unsigned event.
    bool verify(const PrivateInternetCurve& curve) const;

    // The JSON object: id, pubkey, created_at, kind, tags, content, then sig
    // when signed.
    Value toJson() const;
    // Its text, compact, written the way the identifier's serialisation
    // writes strings.
    std::string toJsonText() const;

    // Reads a decoded JSON value under the caller's limits (content counted
    // in UTF-16 code units); FormatError with the fixed messages, checks in
    // their fixed order. The signature is not verified.
    static NostrEvent fromJson(const Value& value, std::int64_t expectedKind, std::size_t maximumContent,
                               std::size_t maximumTags, bool requireSignature);
    // Parses JSON text first (duplicate keys refused), then as fromJson.
    static NostrEvent fromJsonText(std::string_view text, std::int64_t expectedKind, std::size_t maximumContent,
                                   std::size_t maximumTags, bool requireSignature);

    const std::string& id() const { return m_id; }
    const std::string& pubkey() const { return m_pubkey; }
    std::int64_t createdAt() const { return m_createdAt; }
    std::int64_t kind() const { return m_kind; }
    const std::vector<NostrTag>& tags() const { return m_tags; }
    const std::string& content() const { return m_content; }
    const std::optional<std::string>& sig() const { return m_sig; }
    bool isSigned() const { return m_sig.has_value(); }

    bool operator==(const NostrEvent&) const = default;

    // The NIP-01 serialisation [0, pubkey, created_at, kind, tags, content].
    static std::string serialize(std::string_view pubkey, std::int64_t createdAt, std::int64_t kind,
                                 const std::vector<NostrTag>& tags, std::string_view content);
    // Its SHA-256 in lower-case hexadecimal.
    static std::string digest(std::string_view pubkey, std::int64_t createdAt, std::int64_t kind,
                              const std::vector<NostrTag>& tags, std::string_view content);

private:
    NostrEvent() = default;

    std::string m_id;
    std::string m_pubkey;
    std::int64_t m_createdAt = 0;
    std::int64_t m_kind = 0;
    std::vector<NostrTag> m_tags;
    std::string m_content;
    std::optional<std::string> m_sig;
};

// Appends a JSON string literal: quotation mark and backslash escaped,
// controls as \b \t \n \f \r or \u00xx, everything else as it stands.
void appendNostrJsonString(std::string& out, std::string_view text);

}  // namespace ulvox::private_internet
