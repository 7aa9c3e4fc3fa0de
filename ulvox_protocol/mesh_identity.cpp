#include "ulvox_protocol/mesh_identity.h"

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::size_t kIdentityKeySize = 32;

std::string identifierOf(ByteView signingPublicKey) { return hexEncode(crypto::sha256(signingPublicKey)); }

// The TypeError a reader of Value raises for a member of the wrong kind.
[[noreturn]] void wrongKind(const char* expected, const Value& found) {
    throw TypeError(std::string("Expected ") + expected + ", got " + kindName(found.kind()));
}

bool base64Character(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
}

void append(SecretBytes& into, std::size_t& at, std::string_view piece) {
    std::memcpy(into.data() + at, piece.data(), piece.size());
    at += piece.size();
}

std::string_view textOf(const SecretBytes& secret) {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

// A metadata rule for a whole document that holds the metadata under "metadata".
bool secretBelowMetadata(const SecretPath& path) {
    return path.size() > 1 && path.front() == "metadata" &&
           MeshIdentity::isSecretMetadata(SecretPath(path.begin() + 1, path.end()));
}

// The text as exportSecret writes it: the two key texts, found where they
// stand, and a document holding only the "metadata" member (none when there
// is none), read by the secret reader.
struct WrittenSecret {
    std::string_view signing;
    std::string_view recipient;
    std::optional<SecretJsonDocument> metadataDocument;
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
    // As deep as the member is in the whole text, so the depth bound holds
    // alike; in wiped memory, as the metadata holds secrets of its own.
    constexpr std::string_view kDocument = R"({"metadata":)";
    SecretBytes document(kDocument.size() + rest.size() + 1);
    std::size_t at = 0;
    append(document, at, kDocument);
    append(document, at, rest);
    append(document, at, "}");
    try {
        written.metadataDocument = parseSecretJson(textOf(document), secretBelowMetadata);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    // Anything past the metadata (another member, one of the keys again) is
    // the general reader's to decide.
    const ValueMap* read = written.metadataDocument->value.map();
    if (read == nullptr || read->size() != 1 || !read->contains("metadata")) return std::nullopt;
    return written;
}

void restoreMetadata(MeshIdentity::ExportedParts& parts, const SecretJsonDocument& document, const Value& metadata) {
    if (!metadata.isMap()) return;
    for (const auto& [key, item] : metadata.asMap()) parts.metadata.set(key, item);
    parts.secrets = secretsUnder(document.secrets, {"metadata"});
}

SecretBytes keyMember(const SecretJsonDocument& document, const char* name) {
    if (const SecretMember* secret = findSecret(document.secrets, {name})) return secret->text.copy();
    const Value* found = document.value.asMap().find(name);
    wrongKind("text", found == nullptr ? Value() : *found);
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

bool MeshIdentity::isSecretMetadata(const SecretPath& path) {
    if (path.size() != 4 || path[0] != "discovery") return false;
    // The alias key pairs, and the recognition secret of each contact.
    if (path[1] == "keys") return path[3] == "key";
    return (path[1] == "contacts" || path[1] == "trusted") && path[3] == "secret";
}

MeshIdentity::ExportedParts MeshIdentity::readExported(std::string_view exportedSecret) {
    ExportedParts parts;
    if (auto written = readWrittenSecret(exportedSecret)) {
        parts.signing = SecretBytes(asBytes(written->signing));
        parts.recipient = SecretBytes(asBytes(written->recipient));
        if (written->metadataDocument) {
            const SecretJsonDocument& document = *written->metadataDocument;
            restoreMetadata(parts, document, document.value.asMap().get("metadata"));
        }
        return parts;
    }
    // Refuses without quoting the text, which holds the keys; every buffer
    // that held a key's text is wiped.
    const SecretRule secret = [](const SecretPath& path) {
        return path == SecretPath{"signing"} || path == SecretPath{"recipient"} || secretBelowMetadata(path);
    };
    SecretJsonDocument document = parseSecretJson(exportedSecret, secret);
    if (!document.value.isMap()) wrongKind("map", document.value);
    parts.signing = keyMember(document, "signing");
    parts.recipient = keyMember(document, "recipient");
    restoreMetadata(parts, document, document.value.asMap().get("metadata"));
    return parts;
}

MeshIdentity MeshIdentity::restore(std::string_view exportedSecret) {
    ExportedParts parts = readExported(exportedSecret);
    const SecretBytes signingSeed = base64DecodeSecret(textOf(parts.signing));
    const SecretBytes recipientKey = base64DecodeSecret(textOf(parts.recipient));
    MeshIdentity identity = fromPrivateSeeds(signingSeed.view(), recipientKey.view());
    identity.m_metadata = std::move(parts.metadata);
    identity.m_secretMetadata = std::move(parts.secrets);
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
    duplicate.m_secretMetadata = m_secretMetadata;
    return duplicate;
}

ValueMap MeshIdentity::publicKeys() const {
    return ValueMap{{"signing", base64Encode(m_signing.publicKey)}, {"recipient", base64Encode(m_recipient.publicKey)}};
}

std::string MeshIdentity::sign(std::string_view text) const { return signBytes(asBytes(text)); }

std::string MeshIdentity::signBytes(ByteView bytes) const {
    return base64Encode(crypto::ed25519Sign(m_signing, bytes));
}

std::string MeshIdentity::exportSecret() const { return std::string(textOf(exportSecretBytes())); }

SecretBytes MeshIdentity::exportSecretBytes() const { return exportSecretBytes(m_metadata, m_secretMetadata); }

std::string MeshIdentity::exportSecretWithMetadata(const ValueMap& metadata) const {
    return std::string(textOf(exportSecretBytes(metadata, {})));
}

SecretBytes MeshIdentity::exportSecretBytes(const ValueMap& metadata, const SecretMembers& secrets) const {
    // Assembled by hand in a buffer sized up front, so no growing buffer
    // leaves copies of the keys behind. The text is what
    // nlohmann::ordered_json would write.
    constexpr std::string_view kSigning = R"({"signing":")";
    constexpr std::string_view kRecipient = R"(","recipient":")";
    constexpr std::string_view kMetadata = R"(","metadata":)";
    const SecretBytes metadataText = toSecretJsonText(Value(metadata), secrets);
    const SecretBytes signing = base64EncodeSecret(m_signing.seed.view());
    const SecretBytes recipient = base64EncodeSecret(m_recipient.privateKey.view());
    SecretBytes text(kSigning.size() + signing.size() + kRecipient.size() + recipient.size() + kMetadata.size() +
                     metadataText.size() + 1);
    std::size_t at = 0;
    append(text, at, kSigning);
    append(text, at, textOf(signing));
    append(text, at, kRecipient);
    append(text, at, textOf(recipient));
    append(text, at, kMetadata);
    append(text, at, textOf(metadataText));
    append(text, at, "}");
    return text;
}

}  // namespace ulvox
