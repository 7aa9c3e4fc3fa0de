/*
 * Decides from text alone whether an address or an interface name belongs to the private local
 * network. An address loses its zone, is sent by the presence of a colon to the IPv6 or IPv4 test,
 * and is parsed with inet_pton, so ranges are judged on bytes and not on spelling. Interface names
 * are lowered in case and compared with two lists of excluded names. Nothing is kept between
 * calls, and malformed text ends as false or none.
 */
#include "ulvox_protocol/lan_address_policy.h"

#include <arpa/inet.h>

#include <algorithm>

namespace ulvox {

namespace {

// Matched at the start of a name that is already lower case, so entries must be lower case as
// well. "utun" needs its own entry because "tun" does not match it from the start.
constexpr std::array<std::string_view, 13> kNonLanPrefixes{
    "rmnet", "pdp_ip", "wwan", "ccmni", "tun", "utun", "tap", "ppp", "wg", "ipsec", "tailscale", "docker", "veth"};
// Matched anywhere in the name, so "my-vpn0" is caught.
constexpr std::array<std::string_view, 7> kNonLanFragments{"wireguard", "openvpn", "vpn",       "tunnel",
                                                           "zerotier",  "hamachi", "anyconnect"};

std::string_view withoutZone(std::string_view address) { return address.substr(0, address.find('%')); }

// inet_pton reads a C string, so text with a NUL inside would be cut short
// and judged by its first part: such text is no address.
bool parse(int family, std::string_view text, void* out) {
    if (text.find('\0') != std::string_view::npos) return false;
    const std::string terminated(text);
    // inet_pton answers 1 only for a valid address; 0 for malformed text and -1 for an unknown
    // family both count as failure.
    return inet_pton(family, terminated.c_str(), out) == 1;
}

bool isPrivateIpv6(std::string_view text) {
    std::array<std::uint8_t, 16> bytes{};
    if (!parse(AF_INET6, text, bytes.data())) return false;
    constexpr std::array<std::uint8_t, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    // Unique local addresses: fc00::/7, judged on the parsed bytes, since the
    // text "fc::1" (group 00fc) begins with "fc" and is no such address.
    return bytes == kLoopback || (bytes[0] & 0xFE) == 0xFC;
}

bool isPrivateIpv4(const std::array<std::uint8_t, 4>& parts) {
    switch (parts[0]) {
        case 10:
        case 127: return true;
        case 172: return parts[1] >= 16 && parts[1] <= 31;
        case 169: return parts[1] == 254;
        case 192: return parts[1] == 168;
        default: return false;
    }
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseDottedIpv4(std::string_view text) {
    std::array<std::uint8_t, 4> parts{};
    if (!parse(AF_INET, text, parts.data())) return std::nullopt;
    return parts;
}

bool isPrivateLanAddress(std::string_view address) {
    const auto bare = withoutZone(address);
    // The colon picks the family, so a mixed text is never tried as both.
    if (bare.find(':') != std::string_view::npos) return isPrivateIpv6(bare);
    const auto parts = parseDottedIpv4(bare);
    return parts && isPrivateIpv4(*parts);
}

std::optional<std::string> privateLanBindAddress(std::string_view address) {
    const auto bare = withoutZone(address);
    if (!isPrivateLanAddress(bare)) return std::nullopt;
    // The caller's spelling is returned, not a normalised one: "FD00::5%eth0" gives "FD00::5".
    return std::string(bare);
}

bool isLanInterface(std::string_view interfaceName) {
    if (interfaceName.empty()) return false;
    std::string name(interfaceName);
    std::transform(name.begin(), name.end(), name.begin(), lowerAscii);
    const std::string_view lowered(name);
    const bool tunnelPrefix = std::any_of(kNonLanPrefixes.begin(), kNonLanPrefixes.end(),
                                          [&](std::string_view prefix) { return lowered.starts_with(prefix); });
    const bool tunnelFragment =
        std::any_of(kNonLanFragments.begin(), kNonLanFragments.end(),
                    [&](std::string_view fragment) { return lowered.find(fragment) != std::string_view::npos; });
    return !tunnelPrefix && !tunnelFragment;
}

}  // namespace ulvox
