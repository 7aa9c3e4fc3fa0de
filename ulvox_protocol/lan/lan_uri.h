// LanUri: the parts of a URI as written, for the readers of the links
// that devices on the local network show each other (invitation links,
// live-video addresses). It reads only what RFC 3986 allows as characters
// and percent escapes, and keeps every part verbatim, so a reader can
// compare what it would write with what it read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

struct LanUri {
    // Without the ":"; empty when the text has none.
    std::string scheme;
    bool hasAuthority = false;
    std::optional<std::string> userInfo;
    // As written, IPv6 in its brackets.
    std::string host;
    // Digits only; none when absent or empty.
    std::optional<std::string> port;
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// None for a character outside the URI alphabet, a broken escape, a second
// "#", an unclosed bracket or a port that is not digits.
std::optional<LanUri> readLanUri(std::string_view text);

// The value of a hexadecimal digit (the caller checked it is one).
int lanUriHexValue(char c);

}  // namespace ulvox
