/*
 * Seals and opens records under one key. The public calls check mode and size, then meet in seal()
 * or open(), where an Operation guard holds the busy flag and the liveness callback is asked
 * before and after the cryptography. Such a callback may call close() in mid-operation; close()
 * then just sets a flag, and the guard destroys the key as it leaves. Sending takes its nonce from
 * m_counter, while framed receiving judges the nonce it reads by m_highest and the m_window
 * bitmap, and m_counter merely counts what was accepted.
 */
#include "ulvox_protocol/bitchat/bitchat_noise_cipher.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/errors.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kCipherTagSize = crypto::kTagSize;
constexpr const char* kCipherRetired = "Bitchat cipher retired";
constexpr const char* kCipherFileNeedsTransport = "Private files require a transport cipher";
constexpr const char* kCipherInvalidCiphertext = "Invalid Bitchat ciphertext";

}  // namespace

// Marks one encryption or decryption in flight: a closed or busy cipher is
// refused before anything is touched. A close that arrived during the
// operation (from a liveness or origin callback) takes the key once the
// operation is over.
class BitchatNoiseCipher::Operation {
public:
    explicit Operation(BitchatNoiseCipher& cipher) : m_cipher(cipher) {
        if (cipher.m_closed || cipher.m_busy) throw StateError("Bitchat cipher unavailable");
        cipher.m_busy = true;
    }
    // Runs on exceptions as well, so a failed operation does not leave the cipher busy.
    ~Operation() {
        m_cipher.m_busy = false;
        if (m_cipher.m_closed) m_cipher.destroyKey();
    }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

private:
    BitchatNoiseCipher& m_cipher;
};

BitchatNoiseCipher::BitchatNoiseCipher(ByteView key, BitchatNoiseLiveness liveness, bool framed)
    : m_framed(framed), m_liveness(std::move(liveness)) {
    if (key.size() != crypto::kKeySize) throw FormatError("Invalid Bitchat cipher key");
    m_key = SecretBytes(key);
}

BitchatNoiseCipher::~BitchatNoiseCipher() = default;

// A false, missing or throwing liveness callback closes the cipher, so a later true answer cannot
// revive it.
void BitchatNoiseCipher::check() {
    if (m_closed) throw StateError(kCipherRetired);
    bool live = false;
    try {
        live = m_liveness && m_liveness();
    } catch (...) {
        live = false;
    }
    if (!live) {
        close();
        throw StateError(kCipherRetired);
    }
    // The callback may have closed the cipher itself.
    if (m_closed) throw StateError(kCipherRetired);
}

// Runs the ingress callback, then the private-file one if the record is marked as a file. Liveness
// is asked again after each, so when both fail the caller sees the retired cipher's error. A
// callback's own exception is replaced by a StateError, and a retired origin alone leaves the
// cipher open for other records.
void BitchatNoiseCipher::checkOrigins(const BitchatNoiseOriginCheck* ingress,
                                      const BitchatNoiseOriginCheck* privateFile, bool markedFile) {
    check();
    if (ingress != nullptr && *ingress) {
        bool threw = false;
        try {
            (*ingress)();
        } catch (...) {
            threw = true;
        }
        check();
        if (threw) throw StateError("Bitchat original ingress retired");
    }
    if (markedFile && privateFile != nullptr && *privateFile) {
        bool threw = false;
        try {
            (*privateFile)();
        } catch (...) {
            threw = true;
        }
        check();
        if (threw) throw StateError("Bitchat original private file retired");
    }
}

// Four zero bytes, then the counter in little-endian order: counter 258 (0x0102) gives 00 00 00 00
// 02 01 and six more zeros. The prefix sent on the wire is big-endian instead.
std::array<std::uint8_t, 12> BitchatNoiseCipher::aeadNonce(std::uint64_t counter) const {
    std::array<std::uint8_t, 12> nonce{};
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Bytes BitchatNoiseCipher::encrypt(ByteView plaintext, ByteView aad) {
    if (plaintext.size() > kMaxPlaintext) throw ArgumentError("Bitchat Noise plaintext too large");
    return seal(plaintext, aad, false);
}

Bytes BitchatNoiseCipher::encryptPrivateFile(ByteView encodedFilePacket) {
    if (!m_framed) throw StateError(kCipherFileNeedsTransport);
    // The extra one is the type byte that seal() puts in front, so the packet itself may have at
    // most 1179707 bytes.
    if (encodedFilePacket.size() + 1 > kMaxPrivateFilePlaintext) throw FormatError("Bitchat private file too large");
    return seal(encodedFilePacket, {}, true);
}

Bytes BitchatNoiseCipher::seal(ByteView plaintext, ByteView aad, bool privateFile) {
    Operation operation(*this);
    check();
    // kMaxNonce itself may still be used; the counter then stands one above it and the next call
    // closes the cipher. That keeps nonces from repeating under this key and lets each fit the
    // four-byte prefix.
    if (m_counter > kMaxNonce) {
        close();
        throw StateError("Bitchat Noise nonce exhausted");
    }
    // The plaintext is laid out where its ciphertext goes and sealed in
    // place, so no plaintext copy outlives the call.
    const std::size_t prefix = m_framed ? kNonceSize : 0;
    const std::size_t length = plaintext.size() + (privateFile ? 1 : 0);
    // A framed private file of 100 bytes takes 4 + 101 + 16 = 121 bytes.
    Bytes out(prefix + length + kCipherTagSize);
    const std::uint64_t nonce = m_counter;
    if (m_framed) {
        for (std::size_t i = 0; i < kNonceSize; ++i) out[i] = static_cast<std::uint8_t>(nonce >> (8 * (3 - i)));
    }
    std::uint8_t* body = out.data() + prefix;
    if (privateFile) *body++ = kPrivateFileType;
    if (!plaintext.empty()) std::memcpy(body, plaintext.data(), plaintext.size());
    const std::span<std::uint8_t> record(out.data() + prefix, length + kCipherTagSize);
    crypto::chachaEncryptInto(record, m_key.view(), aeadNonce(nonce), record.first(length), aad);
    // One key and nonce must not seal two different records, so the counter moves before a
    // callback can run again.
    ++m_counter;
    try {
        check();
    } catch (...) {
        wipeMemory(out);
        throw;
    }
    return out;
}

Bytes BitchatNoiseCipher::decrypt(ByteView ciphertext, ByteView aad, const BitchatNoiseOriginCheck& originalIngress) {
    return open(ciphertext, aad, &originalIngress, nullptr);
}

Bytes BitchatNoiseCipher::decryptWithPrivateFile(ByteView ciphertext, const BitchatNoiseOriginCheck& originalIngress,
                                                 const BitchatNoiseOriginCheck& originalPrivateFile) {
    if (!m_framed) throw StateError(kCipherFileNeedsTransport);
    return open(ciphertext, {}, &originalIngress, &originalPrivateFile);
}

Bytes BitchatNoiseCipher::open(ByteView ciphertext, ByteView aad, const BitchatNoiseOriginCheck* ingress,
                               const BitchatNoiseOriginCheck* privateFile) {
    const std::size_t minimum = m_framed ? kNonceSize + kCipherTagSize : kCipherTagSize;
    // The ordinary limit is the largest plaintext plus its overhead: 65519 + 16 = 65535 bytes
    // unframed, and 4 more when framed. Larger input gets through only with a private-file
    // callback.
    const bool ordinary = ciphertext.size() <= (m_framed ? kMaxFramedCiphertext : kMaxUnframedCiphertext);
    const bool fileAdmitted = privateFile != nullptr && *privateFile;
    if (ciphertext.size() < minimum ||
        (!ordinary && (!fileAdmitted || ciphertext.size() > kMaxPrivateFileCiphertext))) {
        throw FormatError(kCipherInvalidCiphertext);
    }
    // An oversized record can only be a file, so it is marked before decryption; a small one shows
    // its type only in its first plaintext byte.
    bool markedFile = !ordinary;

    Operation operation(*this);
    checkOrigins(ingress, privateFile, markedFile);

    std::uint64_t nonce = m_counter;
    if (m_framed) {
        nonce = 0;
        for (std::size_t i = 0; i < kNonceSize; ++i) nonce = (nonce << 8) | ciphertext[i];
        // The nonce is not authenticated yet, so it is looked up but not marked. Marking it here
        // would let a forged record move the window and shut out genuine ones.
        if (!fresh(nonce)) throw FormatError("Bitchat Noise replay");
    } else if (m_counter > kMaxNonce) {
        close();
        throw StateError("Bitchat Noise nonce exhausted");
    }
    const ByteView sealed = ciphertext.subspan(m_framed ? kNonceSize : 0);
    Bytes plaintext(sealed.size() - kCipherTagSize);
    try {
        crypto::chachaDecryptInto(plaintext, m_key.view(), aeadNonce(nonce), sealed, aad);
        if (!ordinary &&
            (plaintext.empty() || plaintext[0] != kPrivateFileType || plaintext.size() > kMaxPrivateFilePlaintext)) {
            throw FormatError("Oversized Bitchat non-file payload");
        }
        // A file of ordinary size is recognised here, so the second origin check runs the
        // private-file callback for it too.
        if (fileAdmitted && !plaintext.empty() && plaintext[0] == kPrivateFileType) markedFile = true;
        checkOrigins(ingress, privateFile, markedFile);
    } catch (...) {
        wipeMemory(plaintext);
        throw;
    }
    // The commit: only now, with both checks passed, is the nonce spent.
    if (m_framed) mark(nonce);
    ++m_counter;
    return plaintext;
}

// With 2000 as the highest, nonce 977 lies at distance 1023 and is looked up in word 15, bit 63;
// nonce 976 lies at distance 1024 and is refused whether or not it was seen.
bool BitchatNoiseCipher::fresh(std::uint64_t nonce) const {
    if (!m_highest || nonce > *m_highest) return true;
    const std::uint64_t distance = *m_highest - nonce;
    if (distance >= kReplayWindow) return false;
    return ((m_window[distance / 64] >> (distance % 64)) & 1U) == 0;
}

// Expects a nonce that fresh() has accepted and the tag has authenticated. Going from 100 to 170
// shifts the set by one word and 6 bits, so the bit of nonce 100 moves to word 1, bit 6, which is
// distance 70.
void BitchatNoiseCipher::mark(std::uint64_t nonce) {
    if (!m_highest) {
        m_window.fill(0);
        m_window[0] = 1;
        m_highest = nonce;
        return;
    }
    if (nonce > *m_highest) {
        const std::uint64_t shift = nonce - *m_highest;
        if (shift >= kReplayWindow) {
            m_window.fill(0);
        } else {
            // Shift the whole 1024-bit set left by `shift` bits: word by word
            // from the top, the lowest bits falling off nowhere (they move up).
            const std::size_t words = static_cast<std::size_t>(shift / 64);
            const unsigned bits = static_cast<unsigned>(shift % 64);
            // Each word draws on words at its own index or below, so working downwards reads them
            // before they are overwritten.
            for (std::size_t i = m_window.size(); i-- > 0;) {
                std::uint64_t value = 0;
                if (i >= words) {
                    value = m_window[i - words] << bits;
                    // Without the test for zero bits, a shift by whole words would shift a 64-bit
                    // value by 64, which is undefined.
                    if (bits != 0 && i >= words + 1) value |= m_window[i - words - 1] >> (64 - bits);
                }
                m_window[i] = value;
            }
        }
        m_window[0] |= 1;
        m_highest = nonce;
        return;
    }
    const std::uint64_t distance = *m_highest - nonce;
    m_window[distance / 64] |= std::uint64_t{1} << (distance % 64);
}

void BitchatNoiseCipher::close() {
    m_closed = true;
    if (!m_busy) destroyKey();
}

// Also resets what the accessors report: afterwards counter() is 0 and highestReceived() is empty.
void BitchatNoiseCipher::destroyKey() {
    if (m_keyDestroyed) return;
    m_keyDestroyed = true;
    m_key.wipe();
    m_window.fill(0);
    m_counter = 0;
    m_highest.reset();
}

}  // namespace ulvox::bitchat
