// NIP-44 version 2 with this system's limits: the conversation key of two
// secp256k1 keys, the per-message keys, and the padded ChaCha20 and
// HMAC-SHA256 payload in canonical standard base64. Plaintexts hold at most
// 19553 bytes, so a payload never exceeds 27396 characters.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox::private_internet {

class PrivateInternetCurve;

inline constexpr const char* kInvalidNip44KeyOrNonce = "Invalid NIP-44 key or nonce length";
inline constexpr const char* kInvalidNip44PlaintextLength = "Invalid NIP-44 plaintext length";
inline constexpr const char* kNip44PayloadLimit = "NIP-44 payload exceeds its limit";
inline constexpr const char* kInvalidNip44EncodedLength = "Invalid NIP-44 encoded length";
inline constexpr const char* kInvalidNip44Framing = "Invalid NIP-44 framing";
inline constexpr const char* kInvalidNip44Authentication = "Invalid NIP-44 authentication";
inline constexpr const char* kInvalidNip44Padding = "Invalid NIP-44 padding";
inline constexpr const char* kInvalidNip44Utf8 = "Invalid NIP-44 plaintext encoding";

class Nip44V2 {
public:
    static constexpr std::size_t kMaximumPlaintext = 19553;
    // base64 of 1 + 32 + 2 + 20480 + 32 bytes.
    static constexpr std::size_t kMaximumEncodedLength = 27396;
    static constexpr std::size_t kMinimumEncodedLength = 132;
    static constexpr std::size_t kMessageKeysLength = 76;

    explicit Nip44V2(std::shared_ptr<const PrivateInternetCurve> curve);

    // HKDF-extract with salt "nip44-v2" over the shared x coordinate.
    SecretBytes conversationKey(ByteView secret, ByteView publicKey) const;
    // HKDF-expand of the nonce: ChaCha20 key (32), ChaCha20 nonce (12), MAC key (32).
    static SecretBytes messageKeys(ByteView conversationKey, ByteView nonce);
    // 32 for 1 to 32; FormatError kInvalidNip44PlaintextLength for 0.
    static std::size_t paddedLength(std::size_t length);

    std::string encrypt(std::string_view text, ByteView conversationKey, ByteView nonce) const;
    std::string decrypt(std::string_view payload, ByteView conversationKey) const;

    std::size_t maximumEncodedLength() const { return kMaximumEncodedLength; }
    const PrivateInternetCurve& curve() const { return *m_curve; }

private:
    std::shared_ptr<const PrivateInternetCurve> m_curve;
};

}  // namespace ulvox::private_internet
