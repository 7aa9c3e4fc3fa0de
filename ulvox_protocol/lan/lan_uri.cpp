// The reader of the URIs that LAN links write.
#include "ulvox_protocol/lan/lan_uri.h"

#include <cstddef>

namespace ulvox {
namespace {

bool lanUriHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Characters a URI may hold as they are (RFC 3986: unreserved, reserved and
// "%" of an escape); anything else makes the URI malformed.
bool lanUriCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // "%" passes here by itself; readLanUri checks the two digits after it. Spaces, control
    // characters, NUL and every byte of a non-ASCII character are refused.
    return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

}  // namespace

int lanUriHexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    // Reached for "A" to "F" when the caller keeps to the precondition: "C" gives 67 - 65 + 10 =
    // 12. Any other character would yield a meaningless number instead of an error.
    return c - 'A' + 10;
}

// Checks the whole alphabet first, then cuts parts off in a fixed order: fragment, query, scheme,
// authority, and the rest as path. Nothing is decoded or changed in case.
std::optional<LanUri> readLanUri(std::string_view text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (!lanUriCharacter(c)) return std::nullopt;
        // The length test comes first so that the two digits are read only when they exist; "%4"
        // at the end of the text is refused by it.
        if (c == '%' && (at + 2 >= text.size() || !lanUriHexDigit(text[at + 1]) || !lanUriHexDigit(text[at + 2]))) {
            return std::nullopt;
        }
    }
    LanUri uri;
    std::string_view rest = text;
    const auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        const auto fragment = rest.substr(hash + 1);
        if (fragment.find('#') != std::string_view::npos) return std::nullopt;
        uri.fragment = std::string(fragment);
        rest = rest.substr(0, hash);
    }
    // The first "?" splits, so later ones stay in the query. A bare "?" at the end gives an empty
    // query, which differs from none.
    const auto question = rest.find('?');
    if (question != std::string_view::npos) {
        uri.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // A colon counts as the scheme's end only before the first slash, so the one in "a/b:c" stays
    // in the path. Note that "localhost:80" reads as scheme "localhost" with path "80".
    const auto colon = rest.find(':');
    const auto slash = rest.find('/');
    const bool letterFirst = !rest.empty() && ((rest[0] >= 'a' && rest[0] <= 'z') || (rest[0] >= 'A' && rest[0] <= 'Z'));
    // Without a scheme the text is a relative reference: no origin.
    if (letterFirst && colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        const auto scheme = rest.substr(0, colon);
        for (const char c : scheme) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                 c == '+' || c == '-' || c == '.';
            if (!allowed) return std::nullopt;
        }
        uri.scheme = std::string(scheme);
        rest = rest.substr(colon + 1);
    }
    if (rest.substr(0, 2) == "//") {
        uri.hasAuthority = true;
        rest = rest.substr(2);
        // The authority runs to the next slash, which stays with the path; without a slash the
        // path is empty.
        const auto end = rest.find('/');
        auto authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        // The last "@" splits, so the host is what follows it: "a@b@h" has user info "a@b" and
        // host "h".
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos) {
            uri.userInfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        // A bracketed host is cut at its "]" before any port is looked for, since its own colons
        // would otherwise be taken for the port's. "[fd00::5]:80" gives host "[fd00::5]" and port
        // "80"; the text between the brackets is not checked here.
        if (!authority.empty() && authority[0] == '[') {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            uri.host = std::string(authority.substr(0, close + 1));
            const auto after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            const auto portColon = authority.find(':');
            uri.host = std::string(authority.substr(0, portColon));
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
            // Brackets belong only around the whole host, so "a[b]" is malformed.
            if (uri.host.find_first_of("[]") != std::string::npos) return std::nullopt;
        }
        if (hasPort) {
            // A second colon in an unbracketed authority fails here too: "fd00::5" leaves ":5" as
            // port text.
            for (const char c : portText) {
                if (c < '0' || c > '9') return std::nullopt;
            }
            if (!portText.empty()) uri.port = std::string(portText);
        }
    }
    uri.path = std::string(rest);
    return uri;
}


}  // namespace ulvox
