/*
 * Builds, signs, writes and strictly reads Nostr events whose id is the SHA-256 of one exact
 * serialization. unsignedEvent computes the id, sign returns a copy with a signature over it, and
 * verify checks that signature. Reading recomputes the id from the parsed values and refuses a
 * mismatch, but leaves the signature to a separate call of verify. The string and tag writers
 * serve both the hashed form and the JSON text, so a change in their output changes ids too.
 */
#include "ulvox_protocol/private_internet/nostr_event.h"

#include <algorithm>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::private_internet {

namespace {

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Valid only for characters that isLowerHexDigit accepts; nostrBytes checks the whole text before
// using it.
int hexValue(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

bool timeAndKindInRange(std::int64_t createdAt, std::int64_t kind) {
    return createdAt >= 0 && createdAt <= kMaximumNostrTime && kind >= 0 && kind <= kMaximumNostrKind;
}

void appendTags(std::string& out, const std::vector<NostrTag>& tags) {
    out.push_back('[');
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out.push_back(',');
        out.push_back('[');
        for (std::size_t j = 0; j < tags[i].size(); ++j) {
            if (j > 0) out.push_back(',');
            appendNostrJsonString(out, tags[i][j]);
        }
        out.push_back(']');
    }
    out.push_back(']');
}

}  // namespace

// The length counts bytes, so 32 asks for 64 characters. Uppercase is refused, which gives each
// value a single spelling and lets ids and keys be compared as plain strings. A length of 0 yields
// false.
bool isNostrHex(std::string_view text, std::size_t length) {
    return text.size() == 2 * length && !text.empty() && std::all_of(text.begin(), text.end(), isLowerHexDigit);
}

Bytes nostrBytes(std::string_view text, std::size_t length) {
    if (!isNostrHex(text, length)) throw FormatError(kInvalidNostrHex);
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) {
        // Two digits make one byte: "3f" gives 3 * 16 + 15 = 63.
        out[i] = static_cast<std::uint8_t>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
    }
    return out;
}

std::string nostrHex(ByteView bytes) { return hexEncode(bytes); }

// The escapes are part of what gets hashed, so another valid JSON spelling, such as an escaped
// slash, would give a different id.
void appendNostrJsonString(std::string& out, std::string_view text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (byte < 0x20) {
                out += "\\u00";
                out.push_back(kDigits[byte >> 4]);
                out.push_back(kDigits[byte & 0x0f]);
            } else {
                out.push_back(c);
            }
        }
    }
    out.push_back('"');
}

std::string NostrEvent::serialize(std::string_view pubkey, std::int64_t createdAt, std::int64_t kind,
                                  const std::vector<NostrTag>& tags, std::string_view content) {
    // The hashed form is an array without spaces, led by the number 0. With time 5, kind 1, no
    // tags and content "hi" it ends in ,5,1,[],"hi"].
    std::string out = "[0,";
    appendNostrJsonString(out, pubkey);
    out += ',' + std::to_string(createdAt) + ',' + std::to_string(kind) + ',';
    appendTags(out, tags);
    out.push_back(',');
    appendNostrJsonString(out, content);
    out.push_back(']');
    return out;
}

std::string NostrEvent::digest(std::string_view pubkey, std::int64_t createdAt, std::int64_t kind,
                               const std::vector<NostrTag>& tags, std::string_view content) {
    return nostrHex(crypto::sha256(asBytes(serialize(pubkey, createdAt, kind, tags, content))));
}

NostrEvent NostrEvent::unsignedEvent(ByteView publicKey, std::string content, std::int64_t createdAt,
                                     std::int64_t kind, std::vector<NostrTag> tags) {
    if (publicKey.size() != 32) throw FormatError(kInvalidNostrPublicKey);
    if (!timeAndKindInRange(createdAt, kind)) throw FormatError(kInvalidNostrTimeOrKind);
    for (const NostrTag& tag : tags) {
        // fromJson refuses an empty tag as well, so an event built here with one could not be read
        // back.
        if (tag.empty()) throw ArgumentError("Empty Nostr tag");
    }
    NostrEvent event;
    event.m_pubkey = nostrHex(publicKey);
    event.m_createdAt = createdAt;
    event.m_kind = kind;
    event.m_tags = std::move(tags);
    event.m_content = std::move(content);
    // The hash is taken from the members because tags and content have already been moved out of
    // the parameters.
    event.m_id = digest(event.m_pubkey, createdAt, kind, event.m_tags, event.m_content);
    return event;
}

NostrEvent NostrEvent::sign(const PrivateInternetCurve& curve, ByteView secret, ByteView auxiliary) const {
    // An event is signed once, and only with the secret that belongs to its public key. The size
    // tests stand first, so the curve is not asked to derive a key from a secret of the wrong
    // length.
    if (m_sig || secret.size() != 32 || auxiliary.size() != 32 || nostrHex(curve.publicKey(secret)) != m_pubkey) {
        throw FormatError(kInvalidNostrSigning);
    }
    const Bytes signature = curve.sign(nostrBytes(m_id, 32), secret, auxiliary);
    if (signature.size() != 64) throw FormatError(kInvalidNostrSignatureLength);
    // The signature is not part of the hashed form, so the copy keeps its id and this event stays
    // unsigned.
    NostrEvent signedEvent = *this;
    signedEvent.m_sig = nostrHex(signature);
    return signedEvent;
}

bool NostrEvent::verify(const PrivateInternetCurve& curve) const {
    if (!m_sig) return false;
    // The signature is checked against the stored id alone. That the id fits the other fields is
    // settled earlier, in unsignedEvent or fromJson.
    return curve.verify(nostrBytes(m_id, 32), nostrBytes(*m_sig, 64), nostrBytes(m_pubkey, 32));
}

Value NostrEvent::toJson() const {
    Value::List tags;
    tags.reserve(m_tags.size());
    for (const NostrTag& tag : m_tags) {
        Value::List entries(tag.begin(), tag.end());
        tags.emplace_back(std::move(entries));
    }
    ValueMap map;
    map.append("id", m_id);
    map.append("pubkey", m_pubkey);
    map.append("created_at", m_createdAt);
    map.append("kind", m_kind);
    map.append("tags", std::move(tags));
    map.append("content", m_content);
    // An unsigned event leaves "sig" out instead of writing null, since fromJson counts the
    // members: six without a signature, seven with one.
    if (m_sig) map.append("sig", *m_sig);
    return Value(std::move(map));
}

// Writes the members in the same order as toJson, but through this file's own string escaping.
std::string NostrEvent::toJsonText() const {
    std::string out = "{\"id\":";
    appendNostrJsonString(out, m_id);
    out += ",\"pubkey\":";
    appendNostrJsonString(out, m_pubkey);
    out += ",\"created_at\":" + std::to_string(m_createdAt) + ",\"kind\":" + std::to_string(m_kind) + ",\"tags\":";
    appendTags(out, m_tags);
    out += ",\"content\":";
    appendNostrJsonString(out, m_content);
    if (m_sig) {
        out += ",\"sig\":";
        appendNostrJsonString(out, *m_sig);
    }
    out.push_back('}');
    return out;
}

NostrEvent NostrEvent::fromJson(const Value& value, std::int64_t expectedKind, std::size_t maximumContent,
                                std::size_t maximumTags, bool requireSignature) {
    const ValueMap* map = value.map();
    // With the exact count and each expected name required below, there is no room for an unknown
    // member.
    if (map == nullptr || map->size() != (requireSignature ? 7u : 6u)) throw FormatError(kInvalidNostrFields);
    for (const auto& [key, member] : *map) {
        if (!key.isText()) throw FormatError(kInvalidNostrFields);
    }
    const std::string* id = map->get("id").text();
    const std::string* pubkey = map->get("pubkey").text();
    const std::int64_t* createdAt = map->get("created_at").integer();
    const std::int64_t* kind = map->get("kind").integer();
    const Value::List* tags = map->get("tags").list();
    const std::string* content = map->get("content").text();
    // find tells an absent "sig" from one that is present but not text. When no signature is
    // wanted, its mere presence is refused, whatever its value.
    const Value* sigValue = map->find("sig");
    const std::string* sig = sigValue != nullptr ? sigValue->text() : nullptr;
    // The null tests precede each dereference, so this order must stay. The content limit is
    // counted by utf16Length, not in bytes.
    if (id == nullptr || pubkey == nullptr || createdAt == nullptr || kind == nullptr || *kind != expectedKind ||
        tags == nullptr || tags->size() > maximumTags || content == nullptr ||
        utf16Length(*content) > maximumContent || (requireSignature ? sig == nullptr : sigValue != nullptr)) {
        throw FormatError(kInvalidNostrValues);
    }
    if (!isNostrHex(*id, 32) || !isNostrHex(*pubkey, 32)) throw FormatError(kInvalidNostrHex);
    if (!timeAndKindInRange(*createdAt, *kind)) throw FormatError(kInvalidNostrTimeOrKind);
    // sig is null here only when no signature was required, as the check above has refused the
    // other cases.
    if (sig != nullptr && !isNostrHex(*sig, 64)) throw FormatError(kInvalidNostrHex);
    std::vector<NostrTag> parsedTags;
    parsedTags.reserve(tags->size());
    for (const Value& tag : *tags) {
        const Value::List* entries = tag.list();
        if (entries == nullptr || entries->empty()) throw FormatError(kInvalidNostrTag);
        NostrTag parsed;
        parsed.reserve(entries->size());
        for (const Value& entry : *entries) {
            const std::string* text = entry.text();
            if (text == nullptr) throw FormatError(kInvalidNostrTag);
            parsed.push_back(*text);
        }
        parsedTags.push_back(std::move(parsed));
    }
    // This ties the id to the content: changing one character of a tag gives another digest and
    // the event is refused. It runs after the range and form checks, so only well-formed values
    // are hashed.
    if (digest(*pubkey, *createdAt, *kind, parsedTags, *content) != *id) throw FormatError(kInvalidNostrId);
    NostrEvent event;
    event.m_id = *id;
    event.m_pubkey = *pubkey;
    event.m_createdAt = *createdAt;
    event.m_kind = *kind;
    event.m_tags = std::move(parsedTags);
    event.m_content = *content;
    if (sig != nullptr) event.m_sig = *sig;
    return event;
}

// Spacing and escapes in the text do not affect the id check, because fromJson serializes the
// parsed values afresh.
NostrEvent NostrEvent::fromJsonText(std::string_view text, std::int64_t expectedKind, std::size_t maximumContent,
                                    std::size_t maximumTags, bool requireSignature) {
    return fromJson(parseSignedJson(text), expectedKind, maximumContent, maximumTags, requireSignature);
}

}  // namespace ulvox::private_internet
