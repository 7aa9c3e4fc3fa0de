#include "ulvox_protocol/mesh_identity.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

constexpr std::size_t kIdentityKeySize = 32;

std::string identifierOf(ByteView signingPublicKey) { return hexEncode(crypto::sha256(signingPublicKey)); }

void wipeText(std::string& text) {
    wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

// The TypeError a reader of Value raises for a member of the wrong kind.
[[noreturn]] void wrongKind(const char* expected, const nlohmann::ordered_json& found) {
    throw TypeError(std::string("Expected ") + expected + ", got " + kindName(fromJson(found).kind()));
}

std::string& keyMember(nlohmann::ordered_json& secret, const char* name) {
    const auto found = secret.find(name);
    if (found == secret.end()) wrongKind("text", nullptr);
    if (!found->is_string()) wrongKind("text", *found);
    return found->get_ref<std::string&>();
}

bool base64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

// The text as exportSecret writes it: the two key texts, found where they
// stand, and a document holding only the "metadata" member, which carries no
// secret (null when there is none).
struct WrittenSecret {
    std::string_view signing;
    std::string_view recipient;
    nlohmann::ordered_json metadataDocument;
};

// Reads the text exportSecret writes without handing the key texts to a
// general JSON parser, whose token buffers grow and are freed with copies
// of them. None for a text of any other shape: the general reader takes it,
// so what reads and how it fails stay the same.
std::optional<WrittenSecret> readWrittenSecret(std::string_view text) {
    constexpr std::string_view kSigning = R"({"signing":")";
    constexpr std::string_view kRecipient = R"(","recipient":")";
    constexpr std::string_view kMetadata = R"(","metadata":)";
    const auto keyText = [](std::string_view& rest) {
        std::size_t length = 0;
        while (length < rest.size() && base64Character(rest[length])) ++length;
        const auto key = rest.substr(0, length);
        rest.remove_prefix(length);
        return key;
    };
    if (!text.starts_with(kSigning) || !text.ends_with('}')) return std::nullopt;
    std::string_view rest = text.substr(kSigning.size());
    WrittenSecret written;
    written.signing = keyText(rest);
    if (!rest.starts_with(kRecipient)) return std::nullopt;
    rest.remove_prefix(kRecipient.size());
    written.recipient = keyText(rest);
    if (rest == R"("})") return written;
    if (!rest.starts_with(kMetadata)) return std::nullopt;
    rest.remove_prefix(kMetadata.size());
    rest.remove_suffix(1);
    // As deep as the member is in the whole text, so the depth bound holds alike.
    std::string document = R"({"metadata":)";
    document.append(rest);
    document += '}';
    try {
        written.metadataDocument = parseJsonTree(document);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // Anything past the metadata (another member, one of the keys again) is
    // the general reader's to decide.
    if (!written.metadataDocument.is_object() || written.metadataDocument.size() != 1 ||
        !written.metadataDocument.contains("metadata")) {
        return std::nullopt;
    }
    return written;
}

void restoreMetadata(ValueMap& into, const nlohmann::ordered_json& secret) {
    const auto metadata = secret.find("metadata");
    if (metadata != secret.end() && metadata->is_object()) {
        for (auto it = metadata->begin(); it != metadata->end(); ++it) into.set(Value(it.key()), fromJson(it.value()));
    }
}

}  // namespace

MeshIdentity::MeshIdentity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair recipient)
    : m_signing(std::move(signing)), m_recipient(std::move(recipient)), m_id(identifierOf(m_signing.publicKey)) {}

MeshIdentity::MeshIdentity(MeshIdentity&&) noexcept = default;
MeshIdentity& MeshIdentity::operator=(MeshIdentity&&) noexcept = default;
MeshIdentity::~MeshIdentity() = default;

MeshIdentity MeshIdentity::create() {
    return MeshIdentity(crypto::Ed25519KeyPair::generate(), crypto::X25519KeyPair::generate());
}

MeshIdentity MeshIdentity::fromPrivateSeeds(ByteView signingSeed, ByteView recipientPrivateKey) {
    if (signingSeed.size() != kIdentityKeySize || recipientPrivateKey.size() != kIdentityKeySize) {
        throw FormatError("Invalid identity");
    }
    return MeshIdentity(crypto::Ed25519KeyPair::fromSeed(signingSeed),
                        crypto::X25519KeyPair::fromPrivateKey(recipientPrivateKey));
}

MeshIdentity::ExportedParts MeshIdentity::readExported(std::string_view exportedSecret) {
    ExportedParts parts;
    if (const auto written = readWrittenSecret(exportedSecret)) {
        parts.signing = SecretBytes(asBytes(written->signing));
        parts.recipient = SecretBytes(asBytes(written->recipient));
        if (!written->metadataDocument.is_null()) restoreMetadata(parts.metadata, written->metadataDocument);
        return parts;
    }
    // Refuses without quoting the text, which holds the keys.
    nlohmann::ordered_json secret = parseJsonTree(exportedSecret);
    // The parsed tree holds the keys' texts: overwrite them however this ends.
    struct Wiper {
        nlohmann::ordered_json& tree;
        ~Wiper() {
            if (!tree.is_object()) return;
            for (const char* name : {"signing", "recipient"}) {
                const auto found = tree.find(name);
                if (found != tree.end() && found->is_string()) wipeText(found->get_ref<std::string&>());
            }
        }
    } wiper{secret};

    if (!secret.is_object()) wrongKind("map", secret);
    parts.signing = SecretBytes(asBytes(keyMember(secret, "signing")));
    parts.recipient = SecretBytes(asBytes(keyMember(secret, "recipient")));
    restoreMetadata(parts.metadata, secret);
    return parts;
}

MeshIdentity MeshIdentity::restore(std::string_view exportedSecret) {
    ExportedParts parts = readExported(exportedSecret);
    const auto textOf = [](const SecretBytes& key) {
        return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
    };
    const SecretBytes signingSeed = base64DecodeSecret(textOf(parts.signing));
    const SecretBytes recipientKey = base64DecodeSecret(textOf(parts.recipient));
    MeshIdentity identity = fromPrivateSeeds(signingSeed.view(), recipientKey.view());
    identity.m_metadata = std::move(parts.metadata);
    return identity;
}

std::string MeshIdentity::publicId(const ValueMap& publicKeys) {
    return identifierOf(base64Decode(publicKeys.get("signing").asText()));
}

bool MeshIdentity::verify(std::string_view text, std::string_view signature, const ValueMap& publicKeys) noexcept {
    return verifyBytes(asBytes(text), signature, publicKeys);
}

bool MeshIdentity::verifyBytes(ByteView bytes, std::string_view signature, const ValueMap& publicKeys) noexcept {
    try {
        const std::string* key = publicKeys.get("signing").text();
        if (key == nullptr) return false;
        const auto publicKey = tryBase64Decode(*key);
        if (!publicKey || publicKey->size() != kIdentityKeySize) return false;
        const auto signatureBytes = tryBase64Decode(signature);
        if (!signatureBytes || signatureBytes->size() != crypto::kSignatureSize) return false;
        return crypto::ed25519Verify(*signatureBytes, bytes, *publicKey);
    } catch (...) {
        // Only allocation can fail here; a verifier answers, it does not throw.
        return false;
    }
}

MeshIdentity MeshIdentity::copy() const {
    MeshIdentity duplicate(crypto::Ed25519KeyPair::fromSeed(m_signing.seed.view()), m_recipient.copy());
    duplicate.m_metadata = m_metadata;
    return duplicate;
}

ValueMap MeshIdentity::publicKeys() const {
    return ValueMap{{"signing", base64Encode(m_signing.publicKey)}, {"recipient", base64Encode(m_recipient.publicKey)}};
}

std::string MeshIdentity::sign(std::string_view text) const { return signBytes(asBytes(text)); }

std::string MeshIdentity::signBytes(ByteView bytes) const {
    return base64Encode(crypto::ed25519Sign(m_signing, bytes));
}

std::string MeshIdentity::exportSecret() const { return exportSecretWithMetadata(m_metadata); }

std::string MeshIdentity::exportSecretWithMetadata(const ValueMap& metadata) const {
    // Written by hand rather than dumped from a JSON tree so the key texts
    // land once in a buffer sized up front: no growing buffer leaves copies
    // of them behind. The text is what nlohmann::ordered_json would write.
    const std::string metadataText = toJsonText(Value(metadata));
    std::string signing = base64Encode(m_signing.seed.view());
    std::string recipient = base64Encode(m_recipient.privateKey.view());
    std::string text;
    text.reserve(64 + signing.size() + recipient.size() + metadataText.size());
    text += R"({"signing":")";
    text += signing;
    text += R"(","recipient":")";
    text += recipient;
    text += R"(","metadata":)";
    text += metadataText;
    text += '}';
    wipeText(signing);
    wipeText(recipient);
    return text;
}

}  // namespace ulvox
