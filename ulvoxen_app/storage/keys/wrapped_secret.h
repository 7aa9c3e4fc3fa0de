// The one format of wrapped 32-byte secrets kept outside the secure store
// (the history key file, the deferred-prekey slot files): the version byte
// 1, a 24-byte nonce, the ciphertext and a 16-byte tag, 73 bytes in all,
// XChaCha20-Poly1305 under a 32-byte wrapping key with a domain label as
// associated data. The wrapping keys live in the secure store as the
// standard base64 text of their 32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

struct WrappedSecret {
    static constexpr std::size_t kSecretSize = 32;
    static constexpr std::size_t kFileSize = 73;
    static constexpr std::uint8_t kVersion = 1;
    static constexpr std::size_t kNonceOffset = 1;
    static constexpr std::size_t kNonceSize = 24;
    static constexpr std::size_t kCiphertextOffset = 25;

    // The 73-byte file; a fresh random nonce each time. `secret` must be 32 bytes.
    static Bytes wrap(ByteView wrappingKey, ByteView secret, ByteView associatedData);
    // Whether `file` has the size and version of the format.
    static bool wellFormed(ByteView file);
    // The clear secret of a well-formed file; AuthenticationError when the
    // tag fails (another wrapping key, another label, a changed byte).
    static SecretBytes unwrap(ByteView wrappingKey, ByteView file, ByteView associatedData);
    // The wrapping key's base64 text, decoded into wiped memory; none unless
    // it is canonical base64 of exactly 32 bytes.
    static std::optional<SecretBytes> decodeWrappingKey(ByteView text);
};

}  // namespace ulvox
