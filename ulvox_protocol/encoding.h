// Text encodings of bytes (base64, base64url, hexadecimal) and UTF-8 checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// Standard alphabet with "=" padding.
std::string base64Encode(ByteView bytes);
// URL-safe alphabet; padding only when asked for.
std::string base64UrlEncode(ByteView bytes, bool padding = false);
// Accepts the standard and the URL-safe alphabet; the length must be a
// multiple of four, with "=" padding only at the end. Throws FormatError
// "Invalid base64" otherwise.
Bytes base64Decode(std::string_view text);
std::optional<Bytes> tryBase64Decode(std::string_view text);
// The same, decoding straight into wipeable memory, for keys: no plain copy
// of the secret is made on the way, and a refused text leaves none behind.
SecretBytes base64DecodeSecret(std::string_view text);
std::optional<SecretBytes> tryBase64DecodeSecret(std::string_view text);
// Standard base64 with padding, written straight into wipeable memory.
SecretBytes base64EncodeSecret(ByteView bytes);
// The standard base64 decoding only when re-encoding gives the same text.
std::optional<Bytes> decodeCanonicalBase64(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string hexEncode(ByteView bytes);
// Accepts either case; none for odd lengths or other characters.
std::optional<Bytes> hexDecode(std::string_view text);

bool isValidUtf8(std::string_view text);
// Length in UTF-16 code units of valid UTF-8 text.
std::size_t utf16Length(std::string_view text);

}  // namespace ulvox
