// MeshIdentity: a device identity. An Ed25519 key pair signs; an X25519 key
// pair receives sealed payloads and is the static key of the Noise handshake.
// The public identifier is the SHA-256 of the signing public key in lower-case
// hexadecimal. The identity exports its private half, with free metadata of
// its owner, as one JSON text and is rebuilt from that text; its key pairs
// never change, only the metadata map does.
//
// The public half travels as a public-key map: {"signing": base64 of the
// 32-byte Ed25519 key, "recipient": base64 of the 32-byte X25519 key}.
#pragma once

#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/secret_json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

class MeshIdentity {
public:
    // New key pairs from the secure random source, empty metadata.
    static MeshIdentity create();
    // Both inputs must hold exactly 32 bytes, else FormatError "Invalid
    // identity"; they are copied, never kept.
    static MeshIdentity fromPrivateSeeds(ByteView signingSeed, ByteView recipientPrivateKey);
    // Rebuilds an identity from exportSecret's text. Throws FormatError
    // "Invalid JSON" or "Invalid base64", TypeError for a value that is not an
    // object or a key member that is not a text, and the errors of
    // fromPrivateSeeds. A "metadata" member that is not an object is ignored.
    static MeshIdentity restore(std::string_view exportedSecret);

    // The parts of exportSecret's text: the two key texts (base64, not yet
    // decoded) in wiped memory, the metadata, and the metadata's secret
    // members (paths from within "metadata"). A text of the shape
    // exportSecret writes is read without a general JSON parser, whose token
    // buffers would be freed holding copies of the key texts; any other
    // shape is parsed in full and the tree's key texts wiped. Throws as
    // restore does, short of decoding the keys.
    struct ExportedParts {
        SecretBytes signing;
        SecretBytes recipient;
        ValueMap metadata;
        SecretMembers secrets;
    };
    static ExportedParts readExported(std::string_view exportedSecret);

    // Identifier of the key under "signing". TypeError when it is not a text,
    // FormatError "Invalid base64" when it does not decode.
    static std::string publicId(const ValueMap& publicKeys);
    static bool verify(std::string_view text, std::string_view signature, const ValueMap& publicKeys) noexcept;
    // True only for a valid Ed25519 signature (standard base64) of bytes under
    // the map's 32-byte "signing" key; every malformed input reads as false.
    static bool verifyBytes(ByteView bytes, std::string_view signature, const ValueMap& publicKeys) noexcept;

    MeshIdentity(MeshIdentity&&) noexcept;
    MeshIdentity& operator=(MeshIdentity&&) noexcept;
    MeshIdentity(const MeshIdentity&) = delete;
    MeshIdentity& operator=(const MeshIdentity&) = delete;
    ~MeshIdentity();

    // An independent identity with the same keys and a copy of the metadata.
    MeshIdentity copy() const;

    // 64 lower-case hexadecimal digits: SHA-256 of the signing public key.
    std::string id() const { return m_id; }
    ValueMap publicKeys() const;

    // signBytes of the text's UTF-8 bytes.
    std::string sign(std::string_view text) const;
    // The 64-byte Ed25519 signature in standard base64 (88 characters).
    std::string signBytes(ByteView bytes) const;

    // The secret text: {"signing", "recipient", "metadata"} in that order,
    // the metadata's secret members in their places. It holds the private
    // keys: keep it in the secure key store only.
    std::string exportSecret() const;
    // The same text in wiped memory, which is where it should stay.
    SecretBytes exportSecretBytes() const;
    // The secret text with the given map and secret members under
    // "metadata". ArgumentError when the map holds values that have no JSON
    // form or a secret has no place in it.
    SecretBytes exportSecretBytes(const ValueMap& metadata, const SecretMembers& secrets) const;
    // exportSecretBytes with no secret members, as text.
    std::string exportSecretWithMetadata(const ValueMap& metadata) const;

    // Free entries kept with the secret by the identity's owner.
    ValueMap& metadata() { return m_metadata; }
    const ValueMap& metadata() const { return m_metadata; }
    // Secret texts of the metadata, kept out of the map, which holds null in
    // their places. A stored text's members at these places (below
    // "metadata") come back here: the discovery keyring's pairs, "discovery"
    // > "keys" > n > "key", and the contacts' recognition secrets,
    // "discovery" > "contacts" or "trusted" > contact id > "secret".
    SecretMembers& secretMetadata() { return m_secretMetadata; }
    const SecretMembers& secretMetadata() const { return m_secretMetadata; }
    static bool isSecretMetadata(const SecretPath& path);

    const crypto::Ed25519KeyPair& signingKeyPair() const { return m_signing; }
    const crypto::X25519KeyPair& recipientKeyPair() const { return m_recipient; }

private:
    MeshIdentity(crypto::Ed25519KeyPair signing, crypto::X25519KeyPair recipient);

    ValueMap m_metadata;
    SecretMembers m_secretMetadata;
    crypto::Ed25519KeyPair m_signing;
    crypto::X25519KeyPair m_recipient;
    // The keys never change, so the identifier is computed once, up front.
    std::string m_id;
};

}  // namespace ulvox
