#include "ulvox_protocol/encoding.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ULVOX_BASE64_AVX2 1
#include <immintrin.h>
#else
#define ULVOX_BASE64_AVX2 0
#endif

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Sealed payloads and packed maps carry kilobytes of base64 and hex, so the
// codecs write through raw pointers into buffers sized once, and decode a
// whole group of four characters per step.
std::size_t base64EncodedSize(std::size_t byteCount, bool padding) {
    const std::size_t rest = byteCount % 3;
    return byteCount / 3 * 4 + (rest == 0 ? 0 : (padding ? 4 : rest + 1));
}

// The two characters of every 12-bit value: a group of three bytes is then
// two look-ups and two 2-byte stores instead of four of each, which halves
// the encoder's share of packing a map.
using Base64PairTable = std::array<char, 2 * 4096>;

constexpr Base64PairTable makeBase64Pairs(const char* alphabet) {
    Base64PairTable pairs{};
    for (std::size_t v = 0; v < 4096; ++v) {
        pairs[2 * v] = alphabet[v >> 6];
        pairs[2 * v + 1] = alphabet[v & 63];
    }
    return pairs;
}

constexpr Base64PairTable kStandardPairs = makeBase64Pairs(kStandard);
constexpr Base64PairTable kUrlPairs = makeBase64Pairs(kUrl);

// Writes exactly base64EncodedSize(bytes.size(), padding) characters.
void base64EncodeInto(ByteView bytes, const char* alphabet, bool padding, char* o) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() - whole * 3;
    const std::uint8_t* in = bytes.data();
    const char* pairs = alphabet == kStandard ? kStandardPairs.data() : kUrlPairs.data();
    for (std::size_t i = 0; i < whole; ++i, in += 3, o += 4) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
        std::memcpy(o, pairs + 2 * (n >> 12), 2);
        std::memcpy(o + 2, pairs + 2 * (n & 0xFFF), 2);
    }
    if (rest != 0) {
        const std::uint32_t n = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
        o[0] = alphabet[n >> 18];
        o[1] = alphabet[(n >> 12) & 63];
        if (rest == 2) o[2] = alphabet[(n >> 6) & 63];
        if (padding) {
            if (rest == 1) o[2] = '=';
            o[3] = '=';
        }
    }
}

std::string base64EncodeWith(ByteView bytes, const char* alphabet, bool padding) {
    std::string out(base64EncodedSize(bytes.size(), padding), '\0');
    base64EncodeInto(bytes, alphabet, padding, out.data());
    return out;
}

constexpr std::array<char, 512> makeHexPairs() {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<char, 512> pairs{};
    for (std::size_t b = 0; b < 256; ++b) {
        pairs[2 * b] = kDigits[b >> 4];
        pairs[2 * b + 1] = kDigits[b & 15];
    }
    return pairs;
}

constexpr auto kHexPairs = makeHexPairs();

// A digit's value, or 0x100 for any other character: the flag survives the
// OR of two nibbles.
constexpr std::array<std::uint16_t, 256> makeHexNibbles() {
    std::array<std::uint16_t, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (c >= '0' && c <= '9') {
            table[c] = static_cast<std::uint16_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            table[c] = static_cast<std::uint16_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            table[c] = static_cast<std::uint16_t>(c - 'A' + 10);
        } else {
            table[c] = 0x100;
        }
    }
    return table;
}

constexpr auto kHexNibbles = makeHexNibbles();

}  // namespace

std::string base64Encode(ByteView bytes) { return base64EncodeWith(bytes, kStandard, true); }

std::string base64UrlEncode(ByteView bytes, bool padding) { return base64EncodeWith(bytes, kUrl, padding); }

namespace {

// The digits of base64 text without its "=" padding; none for a length that
// is no multiple of four. A miscounted "=" (as in "Zg=A") stays among the
// digits, where it is refused like any other foreign character.
std::optional<std::string_view> base64Digits(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    return text.substr(0, text.size() - padding);
}

std::size_t base64DecodedSize(std::string_view digits) { return digits.size() * 6 / 8; }

// The text may be a key, so no step of the decoding depends on its
// characters: a character's value comes from range comparisons and masks,
// not from a table look-up whose cache line would tell the character, and
// a bad character only sets a flag that is read once at the end. Where the
// processor has AVX2, 32 characters are decoded per step in the same way.

// All ones when lo <= c <= hi, else zero (c is a byte: nothing overflows).
constexpr std::uint32_t inRange(std::int32_t c, std::int32_t lo, std::int32_t hi) {
    return static_cast<std::uint32_t>(((lo - 1 - c) & (c - hi - 1)) >> 31);
}

constexpr std::uint32_t kBase64Invalid = 0x100;

// The six bits of a character of either alphabet, or kBase64Invalid.
constexpr std::uint32_t base64Value(unsigned char character) {
    const auto c = static_cast<std::int32_t>(character);
    const std::uint32_t upper = inRange(c, 'A', 'Z');
    const std::uint32_t lower = inRange(c, 'a', 'z');
    const std::uint32_t digit = inRange(c, '0', '9');
    const std::uint32_t plus = inRange(c, '+', '+') | inRange(c, '-', '-');
    const std::uint32_t slash = inRange(c, '/', '/') | inRange(c, '_', '_');
    const std::uint32_t value = (upper & static_cast<std::uint32_t>(c - 'A')) |
                                (lower & static_cast<std::uint32_t>(c - 'a' + 26)) |
                                (digit & static_cast<std::uint32_t>(c - '0' + 52)) | (plus & 62u) | (slash & 63u);
    return value | (~(upper | lower | digit | plus | slash) & kBase64Invalid);
}

#if ULVOX_BASE64_AVX2

#define ULVOX_AVX2 __attribute__((target("avx2")))

ULVOX_AVX2 inline __m256i byteRange(__m256i c, char lo, char hi) {
    return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(lo - 1))),
                            _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(hi + 1)), c));
}

ULVOX_AVX2 inline __m256i byteIs(__m256i c, char one) { return _mm256_cmpeq_epi8(c, _mm256_set1_epi8(one)); }

// Decodes `blocks` runs of 32 characters into 24 bytes each. Bytes of 0x80
// and above are negative here and so fall in no range. Answers whether
// every character belonged to an alphabet.
ULVOX_AVX2 bool decodeBlocksAvx2(const unsigned char* in, std::size_t blocks, std::uint8_t* o) {
    __m256i invalid = _mm256_setzero_si256();
    // Per 128-bit lane: the three bytes of each 32-bit group, most
    // significant first, then the lanes' twelve bytes side by side.
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    for (std::size_t block = 0; block < blocks; ++block, in += 32, o += 24) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
        const __m256i upper = byteRange(c, 'A', 'Z');
        const __m256i lower = byteRange(c, 'a', 'z');
        const __m256i digit = byteRange(c, '0', '9');
        const __m256i plus = _mm256_or_si256(byteIs(c, '+'), byteIs(c, '-'));
        const __m256i slash = _mm256_or_si256(byteIs(c, '/'), byteIs(c, '_'));
        __m256i values = _mm256_and_si256(upper, _mm256_sub_epi8(c, _mm256_set1_epi8('A')));
        values = _mm256_or_si256(values, _mm256_and_si256(lower, _mm256_sub_epi8(c, _mm256_set1_epi8('a' - 26))));
        values = _mm256_or_si256(values, _mm256_and_si256(digit, _mm256_add_epi8(c, _mm256_set1_epi8(52 - '0'))));
        values = _mm256_or_si256(values, _mm256_and_si256(plus, _mm256_set1_epi8(62)));
        values = _mm256_or_si256(values, _mm256_and_si256(slash, _mm256_set1_epi8(63)));
        const __m256i valid =
            _mm256_or_si256(_mm256_or_si256(upper, lower), _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
        invalid = _mm256_or_si256(invalid, _mm256_andnot_si256(valid, _mm256_set1_epi8(-1)));
        // Characters a, b, c, d of a group: a << 6 | b and c << 6 | d, then
        // the 24 bits of the group in one 32-bit word.
        const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
        const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
        const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, order), lanes);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o), _mm256_castsi256_si128(bytes));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 16), _mm256_extracti128_si256(bytes, 1));
    }
    return _mm256_testz_si256(invalid, invalid) != 0;
}

#undef ULVOX_AVX2

bool hasAvx2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

#endif

// Decodes the digits into `out`, which holds exactly base64DecodedSize()
// bytes. False for a character outside both alphabets or leftover bits that
// are not zero; `out` is then left for the caller to wipe. The bits
// gathered in passing are wiped too: the text may have been a key.
bool decodeBase64Digits(std::string_view digits, std::span<std::uint8_t> out) {
    std::size_t groups = digits.size() / 4;
    const std::size_t rest = digits.size() % 4;  // 0, 2 or 3
    const auto* in = reinterpret_cast<const unsigned char*>(digits.data());
    std::uint8_t* o = out.data();
    std::uint32_t seen = 0;
#if ULVOX_BASE64_AVX2
    if (groups >= 8 && hasAvx2()) {
        const std::size_t blocks = groups / 8;
        if (!decodeBlocksAvx2(in, blocks, o)) seen = kBase64Invalid;
        in += blocks * 32;
        o += blocks * 24;
        groups -= blocks * 8;
    }
#endif
    for (std::size_t i = 0; i < groups; ++i, in += 4, o += 3) {
        const std::uint32_t a = base64Value(in[0]);
        const std::uint32_t b = base64Value(in[1]);
        const std::uint32_t c = base64Value(in[2]);
        const std::uint32_t d = base64Value(in[3]);
        seen |= a | b | c | d;
        const std::uint32_t n = ((a & 63) << 18) | ((b & 63) << 12) | ((c & 63) << 6) | (d & 63);
        o[0] = static_cast<std::uint8_t>(n >> 16);
        o[1] = static_cast<std::uint8_t>(n >> 8);
        o[2] = static_cast<std::uint8_t>(n);
    }
    if (rest != 0) {
        const std::uint32_t a = base64Value(in[0]);
        const std::uint32_t b = base64Value(in[1]);
        const std::uint32_t c = rest == 3 ? base64Value(in[2]) : 0;
        seen |= a | b | c;
        std::uint32_t n = ((a & 63) << 18) | ((b & 63) << 12) | ((c & 63) << 6);
        // Leftover bits of a padded group must be zero, as an encoder writes them.
        seen |= static_cast<std::uint32_t>((n & (rest == 3 ? 0xFFu : 0xFFFFu)) != 0) * kBase64Invalid;
        o[0] = static_cast<std::uint8_t>(n >> 16);
        if (rest == 3) o[1] = static_cast<std::uint8_t>(n >> 8);
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(&n), sizeof n));
    }
    const bool valid = (seen & kBase64Invalid) == 0;
    wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(&seen), sizeof seen));
    return valid;
}

}  // namespace

std::optional<Bytes> tryBase64Decode(std::string_view text) {
    const auto digits = base64Digits(text);
    if (!digits) return std::nullopt;
    Bytes out(base64DecodedSize(*digits));
    if (!decodeBase64Digits(*digits, out)) {
        wipeMemory(out);
        return std::nullopt;
    }
    return out;
}

std::optional<SecretBytes> tryBase64DecodeSecret(std::string_view text) {
    const auto digits = base64Digits(text);
    if (!digits) return std::nullopt;
    SecretBytes out(base64DecodedSize(*digits));
    if (!decodeBase64Digits(*digits, out.span())) return std::nullopt;
    return out;
}

SecretBytes base64DecodeSecret(std::string_view text) {
    auto decoded = tryBase64DecodeSecret(text);
    if (!decoded) throw FormatError("Invalid base64");
    return std::move(*decoded);
}

SecretBytes base64EncodeSecret(ByteView bytes) {
    SecretBytes out(base64EncodedSize(bytes.size(), true));
    base64EncodeInto(bytes, kStandard, true, reinterpret_cast<char*>(out.data()));
    return out;
}

Bytes base64Decode(std::string_view text) {
    auto decoded = tryBase64Decode(text);
    if (!decoded) throw FormatError("Invalid base64");
    return std::move(*decoded);
}

namespace {

// Whether the text holds a '-' or a '_', eight bytes at a time: a file
// chunk's text is tens of kilobytes, and find_first_of looks at each
// character with a call of its own.
bool hasUrlSafeCharacter(std::string_view text) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasByte = [](std::uint64_t word, char c) {
        const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(c));
        return ((x - kOnes) & ~x & kHighs) != 0;
    };
    std::size_t at = 0;
    for (; at + sizeof(std::uint64_t) <= text.size(); at += sizeof(std::uint64_t)) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        if (hasByte(word, '-') || hasByte(word, '_')) return true;
    }
    for (; at < text.size(); ++at) {
        if (text[at] == '-' || text[at] == '_') return true;
    }
    return false;
}

}  // namespace

std::optional<Bytes> decodeCanonicalBase64(std::string_view text) {
    // A text the decoder takes has its padding and zero leftover bits as the
    // encoder writes them, so only the URL-safe characters would re-encode
    // differently.
    if (hasUrlSafeCharacter(text)) return std::nullopt;
    return tryBase64Decode(text);
}

std::string hexEncode(ByteView bytes) {
    std::string out(bytes.size() * 2, '\0');
    char* o = out.data();
    for (const auto b : bytes) {
        o[0] = kHexPairs[2 * std::size_t{b}];
        o[1] = kHexPairs[2 * std::size_t{b} + 1];
        o += 2;
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out(text.size() / 2);
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    std::uint16_t invalid = 0;
    for (auto& b : out) {
        const std::uint16_t pair = static_cast<std::uint16_t>((kHexNibbles[in[0]] << 4) | kHexNibbles[in[1]]);
        invalid |= pair;
        b = static_cast<std::uint8_t>(pair);
        in += 2;
    }
    if ((invalid & 0x1F00) != 0) return std::nullopt;
    return out;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
        // Texts are mostly ASCII: skip it eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, text.data() + i, sizeof(word));
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i >= n) break;
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= n) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000)) return false;
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c & 0xC0) == 0x80) continue;
        units += (c >= 0xF0) ? 2 : 1;
    }
    return units;
}

}  // namespace ulvox
