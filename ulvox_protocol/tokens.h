// Request and session tokens: 18 secure random bytes written as base64url
// without padding, 24 characters. Sessions, committed channels, groups, SOS
// batches, arrival check-ins and feature requests are named by them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ulvox {

inline constexpr std::size_t kTokenBytes = 18;
inline constexpr std::size_t kTokenLength = 24;

std::string newToken();
// Whether text has the token form: 24 characters of the base64url alphabet.
bool isToken(std::string_view text);

}  // namespace ulvox
