// Wrapped 32-byte secrets.
#include "ulvoxen_app/storage/keys/wrapped_secret.h"

#include <string_view>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

// Seals a 32-byte secret into a fixed-size file and opens it again, with the caller's label as
// associated data. The ciphertext starts at 1 + 24 = 25, and the remaining 48 bytes hold 32 of
// ciphertext and 16 of tag.
Bytes WrappedSecret::wrap(ByteView wrappingKey, ByteView secret, ByteView associatedData) {
    if (secret.size() != kSecretSize) throw ArgumentError("Invalid wrapped secret");
    Bytes file(kFileSize);
    file[0] = kVersion;
    const auto nonce = crypto::randomBytes(kNonceSize);
    std::copy(nonce.begin(), nonce.end(), file.begin() + kNonceOffset);
    crypto::xchachaEncryptInto(std::span<std::uint8_t>(file).subspan(kCiphertextOffset), wrappingKey, nonce, secret,
                               associatedData);
    return file;
}

// The size is compared first, so an empty file never has its first byte read.
bool WrappedSecret::wellFormed(ByteView file) { return file.size() == kFileSize && file[0] == kVersion; }

SecretBytes WrappedSecret::unwrap(ByteView wrappingKey, ByteView file, ByteView associatedData) {
    // This check also keeps both subspans below within bounds.
    if (!wellFormed(file)) throw FormatError("Invalid wrapped secret");
    return crypto::xchachaDecryptSecret(wrappingKey, file.subspan(kNonceOffset, kNonceSize),
                                        file.subspan(kCiphertextOffset), associatedData);
}

std::optional<SecretBytes> WrappedSecret::decodeWrappingKey(ByteView text) {
    const std::string_view view(reinterpret_cast<const char*>(text.data()), text.size());
    // The decoder also reads the URL-safe alphabet; a key is only ever
    // stored in the standard one, so another spelling is not our entry.
    if (view.find_first_of("-_") != std::string_view::npos) return std::nullopt;
    auto decoded = tryBase64DecodeSecret(view);
    // Valid base64 is not enough: a text that decodes to 24 bytes is refused, while 32 bytes take
    // 44 characters with padding.
    if (!decoded || decoded->size() != kSecretSize) return std::nullopt;
    return decoded;
}

}  // namespace ulvox
