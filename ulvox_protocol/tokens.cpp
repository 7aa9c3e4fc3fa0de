/*
 * Makes tokens from secure random bytes and checks their form; 18 bytes are 144 bits, exactly 24
 * characters of 6 bits, hence no padding.
 */
#include "ulvox_protocol/tokens.h"

#include <algorithm>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {

std::string newToken() { return base64UrlEncode(crypto::randomBytes(kTokenBytes)); }

bool isToken(std::string_view text) {
    if (text.size() != kTokenLength) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

}  // namespace ulvox
