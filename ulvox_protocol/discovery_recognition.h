// DiscoveryRecognition: how contacts find each other behind rotating
// aliases. Each contact shares a 32-byte recognition secret with this
// device; a recognition tag is a truncated HMAC-SHA-256 of the announcer's
// current alias under that secret, so only contacts can tell who is behind
// an alias. recognize matches an announced profile's tags against every
// contact secret, with a cache of 512 aliases so a repeated announcement
// costs nothing. Bitchat announcements carry an 8-byte tag over the
// announcer's Noise static key instead, one contact per announcement.
//
// Contacts are given as the contact book's map from contact id to contact
// record, whose "profile" is the contact's durable profile and whose order is
// the contact order, and a lookup of each contact's recognition secret: the
// secrets stay in wiped memory and never become texts of the records.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Contact id to recognition secret.
using RecognitionSecrets = std::map<std::string, SecretBytes, std::less<>>;
// The recognition secret a contact shares with this device; null for a
// contact without one.
using RecognitionSecretLookup = std::function<const SecretBytes*(std::string_view contactId)>;

namespace recognition_tags {

inline constexpr std::size_t kTagLength = 24;
inline constexpr std::size_t kBitchatTagSize = 8;
inline constexpr std::size_t kBitchatNoiseKeySize = 32;

// The first 16 bytes of HMAC-SHA-256("ulvox/discovery/v3:" + alias) under
// the secret, base64url with padding: 24 characters ending in "==".
std::string tag(ByteView secret, std::string_view alias);
// The first 8 bytes of HMAC-SHA-256("ulvox/discovery/bitchat/v1:" + the
// announcer's 32-byte Noise static key) under the secret.
Bytes bitchatTag(ByteView secret, ByteView noiseKey);
// tag() of a secret in standard base64. FormatError "Invalid base64" for a
// secret that does not decode.
std::string tagOfEncodedSecret(std::string_view secret, std::string_view alias);
// The record's recognition secret as older records and outside callers
// write it; none when the record is not a map or its "secret" is not base64
// text.
std::optional<SecretBytes> secretOf(const Value& record);
// secretOf() of every record with a text id, for contact maps that still
// carry their secrets as texts.
RecognitionSecrets secretsOfRecords(const ValueMap& contacts);
// A lookup in `secrets`, which must outlive it.
RecognitionSecretLookup lookupIn(const RecognitionSecrets& secrets);

}  // namespace recognition_tags

template <typename T>
class DiscoveryRecognition {
public:
    static constexpr std::size_t kMaxCachedAliases = 512;

    // Reads a record's "profile" map as the recognised value.
    using Decoder = std::function<T(const ValueMap& profile)>;
    // Whether the contact may be recognised over Bitchat (its recognition is
    // allowed and the caller allows the contact).
    using ContactFilter = std::function<bool(const std::string& contactId)>;

    struct BitchatTag {
        std::string contactId;
        Bytes tag;
    };

    // The 24-character tag of an alias under a secret in standard base64.
    // FormatError "Invalid base64" for a secret that does not decode.
    static std::string tag(std::string_view secret, std::string_view alias);

    // The contact behind an alias, from the tags its profile announced. An
    // empty tag list is never recognised and leaves the cache alone. Records
    // without a usable secret are skipped; the first record whose tag is
    // announced wins. Results, failed matches included, are cached per
    // alias and announced tag list.
    std::optional<T> recognize(std::string_view alias, const std::vector<std::string>& tags, const ValueMap& contacts,
                               const RecognitionSecretLookup& secrets, const Decoder& decode);

    // The owner empties the cache whenever a contact's secret, binding or
    // recognition changes.
    void clearCache() {
        m_cache.clear();
        m_index.clear();
    }
    std::size_t cachedAliases() const { return m_cache.size(); }

    // The tag for this device's next Bitchat announcement: the eligible
    // contact after previousContact, wrapping around, or the first when
    // previousContact is none or not eligible. None without eligible
    // contacts or with a Noise key of another size than 32 bytes.
    static std::optional<BitchatTag> bitchatRecognitionTag(ByteView noiseKey,
                                                           const std::optional<std::string>& previousContact,
                                                           const ValueMap& contacts,
                                                           const RecognitionSecretLookup& secrets,
                                                           const ContactFilter& eligible);

    // The one eligible contact whose tag matches an announcement; none when
    // no contact or more than one matches, or for inputs of the wrong size.
    static std::optional<T> recognizeBitchat(ByteView noiseKey, ByteView announcedTag, const ValueMap& contacts,
                                             const RecognitionSecretLookup& secrets, const ContactFilter& eligible,
                                             const Decoder& decode);

private:
    struct CacheEntry {
        std::string alias;
        std::string fingerprint;
        std::optional<T> result;
    };

    // Contact ids and secrets of the eligible records, in contact order.
    static std::vector<std::pair<std::string, const SecretBytes*>> eligibleSecrets(
        const ValueMap& contacts, const RecognitionSecretLookup& secrets, const ContactFilter& eligible);

    std::list<CacheEntry> m_cache;  // oldest alias first
    std::unordered_map<std::string, typename std::list<CacheEntry>::iterator> m_index;
};

template <typename T>
std::string DiscoveryRecognition<T>::tag(std::string_view secret, std::string_view alias) {
    return recognition_tags::tagOfEncodedSecret(secret, alias);
}

template <typename T>
std::optional<T> DiscoveryRecognition<T>::recognize(std::string_view alias, const std::vector<std::string>& tags,
                                                    const ValueMap& contacts, const RecognitionSecretLookup& secrets,
                                                    const Decoder& decode) {
    if (tags.empty()) return std::nullopt;
    std::string fingerprint;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) fingerprint += ',';
        fingerprint += tags[i];
    }
    const std::string key(alias);
    const auto cached = m_index.find(key);
    if (cached != m_index.end() && cached->second->fingerprint == fingerprint) return cached->second->result;

    const std::set<std::string, std::less<>> announced(tags.begin(), tags.end());
    std::optional<T> result;
    for (const auto& [contactId, record] : contacts) {
        const auto* id = contactId.text();
        const SecretBytes* secret = id != nullptr && record.isMap() ? secrets(*id) : nullptr;
        if (secret == nullptr) continue;
        if (announced.contains(recognition_tags::tag(secret->view(), alias))) {
            result = decode(record.asMap().get("profile").asMap());
            break;
        }
    }

    if (cached != m_index.end()) {
        cached->second->fingerprint = std::move(fingerprint);
        cached->second->result = result;
    } else {
        if (m_cache.size() >= kMaxCachedAliases) {
            m_index.erase(m_cache.front().alias);
            m_cache.pop_front();
        }
        m_cache.push_back({key, std::move(fingerprint), result});
        m_index.emplace(key, std::prev(m_cache.end()));
    }
    return result;
}

template <typename T>
std::vector<std::pair<std::string, const SecretBytes*>> DiscoveryRecognition<T>::eligibleSecrets(
    const ValueMap& contacts, const RecognitionSecretLookup& secrets, const ContactFilter& eligible) {
    std::vector<std::pair<std::string, const SecretBytes*>> found;
    for (const auto& [contactId, record] : contacts) {
        const auto* id = contactId.text();
        if (id == nullptr || !record.isMap() || !eligible(*id)) continue;
        if (const SecretBytes* secret = secrets(*id)) found.emplace_back(*id, secret);
    }
    return found;
}

template <typename T>
auto DiscoveryRecognition<T>::bitchatRecognitionTag(ByteView noiseKey,
                                                    const std::optional<std::string>& previousContact,
                                                    const ValueMap& contacts, const RecognitionSecretLookup& secrets,
                                                    const ContactFilter& eligible) -> std::optional<BitchatTag> {
    if (noiseKey.size() != recognition_tags::kBitchatNoiseKeySize) return std::nullopt;
    const auto found = eligibleSecrets(contacts, secrets, eligible);
    if (found.empty()) return std::nullopt;
    std::size_t next = 0;
    if (previousContact) {
        for (std::size_t i = 0; i < found.size(); ++i) {
            if (found[i].first == *previousContact) next = (i + 1) % found.size();
        }
    }
    return BitchatTag{found[next].first, recognition_tags::bitchatTag(found[next].second->view(), noiseKey)};
}

template <typename T>
std::optional<T> DiscoveryRecognition<T>::recognizeBitchat(ByteView noiseKey, ByteView announcedTag,
                                                           const ValueMap& contacts,
                                                           const RecognitionSecretLookup& secrets,
                                                           const ContactFilter& eligible, const Decoder& decode) {
    if (noiseKey.size() != recognition_tags::kBitchatNoiseKeySize ||
        announcedTag.size() != recognition_tags::kBitchatTagSize) {
        return std::nullopt;
    }
    const auto found = eligibleSecrets(contacts, secrets, eligible);
    std::optional<std::string> match;
    std::size_t matches = 0;
    for (const auto& [contactId, secret] : found) {
        // Every contact is compared in full, so the time taken does not tell
        // which one matched.
        if (sameBytes(recognition_tags::bitchatTag(secret->view(), noiseKey), announcedTag)) {
            ++matches;
            match = contactId;
        }
    }
    if (matches != 1) return std::nullopt;
    return decode(contacts.find(Value(*match))->asMap().get("profile").asMap());
}

}  // namespace ulvox
