/*
 * Encrypts and authenticates texts between two key holders. conversationKey turns a secret and a
 * public key into one lasting key, and messageKeys stretches that with a nonce into the keys of a
 * single message. encrypt pads, enciphers and then computes the MAC; decrypt goes the other way,
 * checking the MAC before it deciphers and the padding before it copies text out. Both rely on the
 * same byte layout and the same paddedLength, so a change to either must suit both directions.
 */
#include "ulvox_protocol/private_internet/nip44_v2.h"

#include <sodium.h>

#include <cstring>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"

namespace ulvox::private_internet {

namespace {

constexpr std::size_t kNonceLength = 32;
constexpr std::size_t kMacLength = 32;
// The smallest payload: version 1, nonce 32, length prefix 2, padded text 32 and MAC 32 bytes. In
// base64 that is 99 / 3 * 4 = 132 characters, which is kMinimumEncodedLength.
constexpr std::size_t kMinimumPayloadBytes = 99;

// HMAC-SHA256 over several parts, with its state wiped afterwards.
void nip44Hmac(std::uint8_t* out, ByteView key, std::initializer_list<ByteView> parts) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (const ByteView part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    crypto_auth_hmacsha256_final(&state, out);
    sodium_memzero(&state, sizeof state);
}

// XOR with the keystream is its own inverse, so this one function enciphers and deciphers, in
// place. The key is bytes 0 to 31 of messageKeys and the cipher nonce bytes 32 to 43.
void nip44Chacha20(std::span<std::uint8_t> data, ByteView messageKeys) {
    crypto_stream_chacha20_ietf_xor(data.data(), data.data(), data.size(), messageKeys.data() + 32,
                                    messageKeys.data());
}

bool nip44MacsEqual(const std::uint8_t* a, const std::uint8_t* b, std::size_t length) {
    std::uint8_t difference = 0;
    // Differences are gathered over the full length with no early exit, so the running time does
    // not tell how many leading bytes matched.
    for (std::size_t i = 0; i < length; ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    return difference == 0;
}

std::size_t nip44BigEndian(const std::uint8_t* bytes, std::size_t count) {
    std::size_t value = 0;
    for (std::size_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

Nip44V2::Nip44V2(std::shared_ptr<const PrivateInternetCurve> curve) : m_curve(std::move(curve)) {
    crypto::ensureInitialized();
}

SecretBytes Nip44V2::conversationKey(ByteView secret, ByteView publicKey) const {
    if (secret.size() != 32 || publicKey.size() != 32) throw FormatError(kInvalidNip44KeyOrNonce);
    SecretBytes shared = m_curve->sharedX(secret, publicKey);
    if (shared.size() != 32) throw FormatError(kInvalidNip44KeyOrNonce);
    SecretBytes key(32);
    nip44Hmac(key.data(), asBytes("nip44-v2"), {shared.view()});
    return key;
}

SecretBytes Nip44V2::messageKeys(ByteView conversationKey, ByteView nonce) {
    if (conversationKey.size() != 32 || nonce.size() != kNonceLength) throw FormatError(kInvalidNip44KeyOrNonce);
    SecretBytes keys(kMessageKeysLength);
    SecretBytes block(32);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        const std::uint8_t counter[1] = {i};
        // The first round has no previous block; later rounds chain the one before, so block may
        // be replaced only after next is computed.
        const ByteView previous = i == 1 ? ByteView{} : block.view();
        SecretBytes next(32);
        nip44Hmac(next.data(), conversationKey, {previous, nonce, ByteView(counter, 1)});
        // Three rounds make 96 bytes, of which 32 + 32 + 12 = 76 are kept.
        const std::size_t take = i == 3 ? 12 : 32;
        std::memcpy(keys.data() + (i - 1) * 32, next.data(), take);
        block = std::move(next);
    }
    return keys;
}

std::size_t Nip44V2::paddedLength(std::size_t length) {
    if (length == 0) throw FormatError(kInvalidNip44PlaintextLength);
    if (length <= 32) return 32;
    std::size_t power = 32;
    while (power < length) power <<= 1;
    // The step grows with the text, so the padded size hides the exact length. For 300 bytes power
    // is 512 and the step 64, giving 320; for 19553 power is 32768 and the step 4096, giving
    // 20480.
    const std::size_t chunk = power <= 256 ? 32 : power / 8;
    return (length + chunk - 1) / chunk * chunk;
}

// The caller must pass a fresh nonce for each message: the same nonce and conversation key give
// the same keystream again.
std::string Nip44V2::encrypt(std::string_view text, ByteView conversationKey, ByteView nonce) const {
    const std::size_t characters = utf16Length(text);
    if (characters < 1 || characters > kMaximumPlaintext) throw FormatError(kNip44PayloadLimit);
    if (nonce.size() != kNonceLength) throw FormatError(kInvalidNip44KeyOrNonce);
    if (!isValidUtf8(text)) throw FormatError(kInvalidNip44Utf8);
    // The byte count is what binds: 10000 two-byte letters pass the character check above but are
    // 20000 bytes and fail here. It also keeps the length within the two-byte prefix.
    if (text.size() < 1 || text.size() > kMaximumPlaintext) throw FormatError(kNip44PayloadLimit);
    SecretBytes keys = messageKeys(conversationKey, nonce);
    const std::size_t padded = paddedLength(text.size());
    // version, nonce, length prefix, padded plaintext, MAC: encrypted in place.
    SecretBytes payload(1 + kNonceLength + 2 + padded + kMacLength);
    std::uint8_t* at = payload.data();
    at[0] = 2;
    std::memcpy(at + 1, nonce.data(), kNonceLength);
    std::uint8_t* plain = at + 1 + kNonceLength;
    plain[0] = static_cast<std::uint8_t>(text.size() >> 8);
    plain[1] = static_cast<std::uint8_t>(text.size() & 0xff);
    std::memcpy(plain + 2, text.data(), text.size());
    const std::span<std::uint8_t> ciphertext(plain, 2 + padded);
    nip44Chacha20(ciphertext, keys.view());
    // The MAC is taken over the nonce and the ciphertext, with its enciphered length prefix, so it
    // must follow the cipher step. The version byte lies outside it.
    nip44Hmac(plain + 2 + padded, keys.view().subspan(44, 32), {ByteView(at + 1, kNonceLength + 2 + padded)});
    return base64Encode(payload.view());
}

std::string Nip44V2::decrypt(std::string_view payload, ByteView conversationKey) const {
    const std::size_t characters = utf16Length(payload);
    if (characters < kMinimumEncodedLength || characters > kMaximumEncodedLength) {
        throw FormatError(kInvalidNip44EncodedLength);
    }
    const std::optional<Bytes> decoded = decodeCanonicalBase64(payload);
    // The minimum size also keeps the subtraction for cipherLength from wrapping and leaves at
    // least 34 bytes of ciphertext, enough for the prefix reads below.
    if (!decoded || decoded->size() < kMinimumPayloadBytes || (*decoded)[0] != 2) {
        throw FormatError(kInvalidNip44Framing);
    }
    const Bytes& bytes = *decoded;
    const ByteView nonce(bytes.data() + 1, kNonceLength);
    SecretBytes keys = messageKeys(conversationKey, nonce);
    const std::size_t cipherLength = bytes.size() - 1 - kNonceLength - kMacLength;
    std::uint8_t mac[kMacLength];
    nip44Hmac(mac, keys.view().subspan(44, 32), {ByteView(bytes.data() + 1, kNonceLength + cipherLength)});
    const bool authentic = nip44MacsEqual(mac, bytes.data() + bytes.size() - kMacLength, kMacLength);
    sodium_memzero(mac, sizeof mac);
    if (!authentic) throw FormatError(kInvalidNip44Authentication);
    SecretBytes block(ByteView(bytes.data() + 1 + kNonceLength, cipherLength));
    nip44Chacha20(block.span(), keys.view());
    keys.wipe();
    const std::size_t length = nip44BigEndian(block.data(), 2);
    if (length == 0) {
        // The extended form of longer plaintexts: above this system's limit,
        // or a length that the short form should have carried.
        const std::size_t extended = nip44BigEndian(block.data() + 2, 4);
        // Both outcomes refuse the payload; only the message differs.
        if (extended == 0 || extended > kMaximumPlaintext) throw FormatError(kNip44PayloadLimit);
        throw FormatError(kInvalidNip44Padding);
    }
    if (length > kMaximumPlaintext) throw FormatError(kNip44PayloadLimit);
    // A length of 300 needs a block of exactly 322 bytes. As the padded length is never below the
    // length, this also keeps the copy below inside the block.
    if (block.size() != 2 + paddedLength(length)) throw FormatError(kInvalidNip44Padding);
    std::string text(reinterpret_cast<const char*>(block.data() + 2), length);
    if (!isValidUtf8(text)) {
        // A std::string does not clear its memory when destroyed, so the rejected plaintext is
        // wiped before the throw.
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        throw FormatError(kInvalidNip44Utf8);
    }
    return text;
}

}  // namespace ulvox::private_internet
