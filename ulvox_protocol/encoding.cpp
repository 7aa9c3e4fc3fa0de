#include "ulvox_protocol/encoding.h"

#include <array>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encodeWith(ByteView bytes, const char* alphabet, bool padding) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{bytes[i]} << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (padding) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (padding) out += '=';
    }
    return out;
}

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kStandard[i])] = static_cast<std::int8_t>(i);
        table[static_cast<unsigned char>(kUrl[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kDecode = makeDecodeTable();

}  // namespace

std::string base64Encode(ByteView bytes) { return encodeWith(bytes, kStandard, true); }

std::string base64UrlEncode(ByteView bytes, bool padding) { return encodeWith(bytes, kUrl, padding); }

namespace {

// The digits of base64 text without its "=" padding; none for a length that
// is no multiple of four.
std::optional<std::string_view> base64Digits(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    return text.substr(0, text.size() - padding);
}

std::size_t base64DecodedSize(std::string_view digits) { return digits.size() * 6 / 8; }

// Decodes the digits into `out`, which holds exactly base64DecodedSize()
// bytes. False for a character outside both alphabets or leftover bits that
// are not zero; `out` is then left for the caller to wipe. The bits held in
// passing are wiped too: the text may have been a key.
bool decodeBase64Digits(std::string_view digits, std::span<std::uint8_t> out) {
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t written = 0;
    bool valid = true;
    for (const char character : digits) {
        const auto digit = kDecode[static_cast<unsigned char>(character)];
        if (digit < 0) {
            valid = false;
            break;
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[written++] = static_cast<std::uint8_t>((accumulator >> bits) & 0xFF);
        }
    }
    // Leftover bits of a padded group must be zero, as an encoder writes them.
    if (valid && bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) valid = false;
    wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(&accumulator), sizeof accumulator));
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
    SecretBytes out((bytes.size() + 2) / 3 * 4);
    std::size_t written = 0;
    std::size_t i = 0;
    const auto put = [&](std::uint32_t group, int digits) {
        for (int index = 0; index < 4; ++index) {
            out.data()[written++] =
                index < digits ? static_cast<std::uint8_t>(kStandard[(group >> (18 - 6 * index)) & 63]) : '=';
        }
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        put((std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2], 4);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) put(std::uint32_t{bytes[i]} << 16, 2);
    if (rest == 2) put((std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8), 3);
    return out;
}

Bytes base64Decode(std::string_view text) {
    auto decoded = tryBase64Decode(text);
    if (!decoded) throw FormatError("Invalid base64");
    return std::move(*decoded);
}

std::optional<Bytes> decodeCanonicalBase64(std::string_view text) {
    auto decoded = tryBase64Decode(text);
    if (!decoded || base64Encode(*decoded) != text) return std::nullopt;
    return decoded;
}

std::string hexEncode(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

std::optional<Bytes> hexDecode(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>((hi << 4) | lo));
    }
    return out;
}

bool isValidUtf8(std::string_view text) {
    std::size_t i = 0;
    const auto n = text.size();
    while (i < n) {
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
