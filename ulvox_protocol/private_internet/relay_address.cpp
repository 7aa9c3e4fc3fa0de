/*
 * Turns the text of a relay address into one comparable spelling, or refuses it with a
 * FormatError. normalizeRelayAddress rewrites what it can, while relayEndpoint rewrites nothing
 * and gives back its input or throws. Both bound the length and the bytes first, then split path
 * from authority and port from host, and pass the host to checkHost, which holds the DNS name
 * rules. The two throwing helpers do not return, so a check may rely on the ones before it.
 * relayHost checks nothing and expects text already in normal form.
 */
#include "ulvox_protocol/private_internet/relay_address.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ulvox_protocol/errors.h"

namespace ulvox::private_internet {

namespace {

[[noreturn]] void invalid() { throw FormatError(kInvalidRelayAddress); }
[[noreturn]] void notPublic() { throw FormatError(kRelayNeedsPublicName); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Upper case is missing here on purpose of order: checkHost lowers the whole host before it tests
// the labels.
bool isLabelCharacter(char c) { return (c >= 'a' && c <= 'z') || isDigit(c) || c == '-'; }

// Path characters of RFC 3986 without percent-encoding, which would give one
// relay two spellings.
bool isPathCharacter(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(c) != std::string_view::npos;
}

// Takes an empty path or one that starts with '/', which the caller ensures by cutting at the
// first slash. A lone "/" becomes empty, so an address with and without it compares equal.
std::string checkPath(std::string_view path) {
    if (path.empty() || path == "/") return {};
    std::size_t start = 1;
    // The `<=` gives a trailing slash one last, empty segment, which is allowed. "/a/" yields "a",
    // then "" with end == 3 == size. In "/a//b" the empty segment ends at 3 of 5, so it is
    // refused.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view segment = path.substr(start, end - start);
        const bool last = end == path.size();
        if (segment.empty() && !last) invalid();
        if (segment == "." || segment == "..") invalid();
        if (!std::all_of(segment.begin(), segment.end(), isPathCharacter)) invalid();
        start = end + 1;
    }
    return std::string(path);
}

std::string checkHost(std::string_view raw) {
    if (raw.empty()) invalid();
    if (raw.front() == '[') notPublic();
    std::string host;
    host.reserve(raw.size());
    for (char c : raw) host.push_back(lower(c));
    if (host.size() > kMaximumRelayHostLength) notPublic();
    std::vector<std::string_view> labels;
    std::string_view rest(host);
    while (true) {
        const std::size_t dot = rest.find('.');
        // Without a further dot, substr takes all that remains, so the last label is stored before
        // the loop ends. "a.b." yields "a", "b" and "", and the empty label is then refused.
        labels.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (labels.size() < 2) notPublic();
    for (std::string_view label : labels) {
        if (label.empty() || label.size() > 63) notPublic();
        if (!std::all_of(label.begin(), label.end(), isLabelCharacter)) notPublic();
        if (label.front() == '-' || label.back() == '-') notPublic();
    }
    const std::string_view last = labels.back();
    // An all-digit last label marks a dotted IPv4 literal such as 192.0.2.1. A mixed label such as
    // "1a" passes here.
    if (std::all_of(last.begin(), last.end(), isDigit)) notPublic();
    if (last == "local" || last == "localhost" || last == "internal") notPublic();
    if (host == "home.arpa" || host.ends_with(".home.arpa")) notPublic();
    return host;
}

}  // namespace

std::string normalizeRelayAddress(std::string_view address) {
    if (address.size() > kMaximumRelayAddressLength) invalid();
    for (char c : address) {
        // Compared as an unsigned byte, so the result does not depend on whether char is signed.
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte <= 0x20 || byte >= 0x7f) invalid();
    }
    const std::size_t colon = address.find("://");
    if (colon == std::string_view::npos) invalid();
    std::string scheme;
    for (char c : address.substr(0, colon)) scheme.push_back(lower(c));
    if (scheme != "wss") invalid();
    std::string_view rest = address.substr(colon + 3);
    if (rest.find_first_of("?#") != std::string_view::npos) invalid();
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) invalid();
    std::string_view hostPart = authority;
    std::string port;
    // Must come before the search for the port colon. In "[2001:db8::1]" the last colon lies
    // inside the literal, and "1]" would be reported as a bad port instead of a host that is not
    // public.
    if (!authority.empty() && authority.front() == '[') {
        // An address literal: refused as not public, once it is well formed.
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) invalid();
        notPublic();
    }
    // The last colon starts the port. Any earlier colon stays in the host part, where checkHost
    // refuses it as a label character.
    const std::size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
        hostPart = authority.substr(0, portColon);
        const std::string_view digits = authority.substr(portColon + 1);
        // Five digits at most keep stol within the range of long. Leading zeros are accepted and
        // vanish in the conversion: "0443" becomes 443 and is dropped as the default, "08443"
        // becomes "8443".
        if (digits.empty() || digits.size() > 5 || !std::all_of(digits.begin(), digits.end(), isDigit)) invalid();
        const long value = std::stol(std::string(digits));
        if (value < 1 || value > 65535) invalid();
        if (value != 443) port = std::to_string(value);
    }
    const std::string normalizedPath = checkPath(path);
    const std::string host = checkHost(hostPart);
    std::string normalized = "wss://" + host;
    if (!port.empty()) normalized += ":" + port;
    normalized += normalizedPath;
    return normalized;
}

std::string relayEndpoint(std::string_view address) {
    if (address.size() > kMaximumRelayAddressLength) invalid();
    for (char c : address) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (byte <= 0x20 || byte >= 0x7f) invalid();
    }
    // Only the normal form passes: a lower-case scheme, no query or fragment.
    if (!address.starts_with("wss://")) invalid();
    const std::string_view rest = address.substr(6);
    if (rest.find_first_of("?#") != std::string_view::npos) invalid();
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (authority.find('@') != std::string_view::npos) invalid();
    if (!authority.empty() && authority.front() == '[') {
        if (authority.find(']') == std::string_view::npos) invalid();
        notPublic();
    }
    std::string_view host = authority;
    const std::size_t portColon = authority.rfind(':');
    if (portColon != std::string_view::npos) {
        host = authority.substr(0, portColon);
        const std::string_view digits = authority.substr(portColon + 1);
        // A port as the parser prints it: digits without a leading zero.
        if (digits.empty() || digits.size() > 5 || digits.front() == '0' ||
            !std::all_of(digits.begin(), digits.end(), isDigit)) {
            invalid();
        }
        const long value = std::stol(std::string(digits));
        // Only the upper bound can still fail here, as with "70000": a leading zero, and so zero
        // itself, was refused above.
        if (value < 1 || value > 65535) invalid();
    }
    if (!path.empty()) {
        if (path.size() < 2 || path.front() != '/') invalid();
        for (char c : path) {
            // This set is narrower than isPathCharacter: a path with '@' or ':' passes
            // normalizeRelayAddress but is refused here. A normalized address is therefore not
            // sure to be accepted as an endpoint.
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) ||
                                 std::string_view("._~/-").find(c) != std::string_view::npos;
            if (!allowed) invalid();
        }
        // Dot segments would be printed resolved, so the text is not normal.
        for (std::size_t start = 1; start <= path.size();) {
            const std::size_t end = std::min(path.find('/', start), path.size());
            const std::string_view segment = path.substr(start, end - start);
            if (segment == "." || segment == "..") invalid();
            start = end + 1;
        }
    }
    for (char c : host) {
        // checkHost would lower the letters silently, yet this function returns the text as
        // written, so upper case has to be caught before that call.
        if (c >= 'A' && c <= 'Z') invalid();
        if (c == '%') invalid();
    }
    const std::string checked = checkHost(host);
    // checkHost has ensured at least two labels, none of them empty, so a dot exists and a
    // character follows it.
    const std::size_t lastDot = checked.rfind('.');
    const char lastStart = checked[lastDot + 1];
    if (lastStart < 'a' || lastStart > 'z') notPublic();
    return std::string(address);
}

std::string relayHost(std::string_view normalized) {
    std::string_view rest = normalized;
    const std::size_t scheme = rest.find("://");
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    const std::size_t end = rest.find_first_of(":/");
    return std::string(rest.substr(0, end));
}

}  // namespace ulvox::private_internet
