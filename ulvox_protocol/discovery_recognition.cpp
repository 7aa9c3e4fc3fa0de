/*
 * Derives the recognition tags and gathers the contact secrets they are computed under. Both kinds
 * of tag are a shortened HMAC-SHA-256 over a label and the announced value, and the
 * DiscoveryRecognition template compares them with what a peer announced. secretsOfRecords and
 * lookupIn turn records that carry their secrets as text into the lookup which that template
 * takes.
 */
#include "ulvox_protocol/discovery_recognition.h"

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox::recognition_tags {
namespace {

// The distinct labels keep the two kinds of tag apart although both use the same contact secret.
constexpr std::string_view kTagLabel = "ulvox/discovery/v3:";
constexpr std::string_view kBitchatLabel = "ulvox/discovery/bitchat/v1:";
constexpr std::size_t kTagBytes = 16;

}  // namespace

std::string tag(ByteView secret, std::string_view alias) {
    const Bytes mac = crypto::hmacSha256(secret, concat({asBytes(kTagLabel), asBytes(alias)}));
    return base64UrlEncode(ByteView(mac).first(kTagBytes), true);
}

Bytes bitchatTag(ByteView secret, ByteView noiseKey) {
    const Bytes mac = crypto::hmacSha256(secret, concat({asBytes(kBitchatLabel), noiseKey}));
    return Bytes(mac.begin(), mac.begin() + kBitchatTagSize);
}

std::string tagOfEncodedSecret(std::string_view secret, std::string_view alias) {
    const SecretBytes key = base64DecodeSecret(secret);
    return tag(key.view(), alias);
}

std::optional<SecretBytes> secretOf(const Value& record) {
    const auto* map = record.map();
    const auto* text = map != nullptr ? map->get("secret").text() : nullptr;
    if (text == nullptr) return std::nullopt;
    return tryBase64DecodeSecret(*text);
}

RecognitionSecrets secretsOfRecords(const ValueMap& contacts) {
    RecognitionSecrets secrets;
    for (const auto& [id, record] : contacts) {
        const auto* contactId = id.text();
        if (contactId == nullptr) continue;
        std::optional<SecretBytes> secret = secretOf(record);
        if (secret) secrets.insert_or_assign(*contactId, std::move(*secret));
    }
    return secrets;
}

RecognitionSecretLookup lookupIn(const RecognitionSecrets& secrets) {
    return [&secrets](std::string_view contactId) -> const SecretBytes* {
        // The pointer refers into the map itself, so it holds only until that entry is erased.
        const auto found = secrets.find(contactId);
        return found != secrets.end() ? &found->second : nullptr;
    };
}

}  // namespace ulvox::recognition_tags
