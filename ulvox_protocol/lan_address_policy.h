// The LAN address policy: which addresses and network interfaces count as the
// private local network. The LAN transport, the LAN host and the hotspot
// backends bind and accept only these. Every predicate answers false for
// malformed input; none throws.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

// The four parts of a strict dotted IPv4 address: exactly four decimal parts
// of 0 to 255 without leading zeros, nothing around them. Forms that some
// parsers read differently (octal "010", short "10.1", padded text) are none.
std::optional<std::array<std::uint8_t, 4>> parseDottedIpv4(std::string_view text);

// Loopback, unique-local IPv6 (fc00::/7) and the IPv4 ranges 10/8, 127/8,
// 172.16/12, 169.254/16 and 192.168/16. A zone after "%" is ignored.
bool isPrivateLanAddress(std::string_view address);

// The address without its zone, its case kept, when it is a private LAN
// address; else none.
std::optional<std::string> privateLanBindAddress(std::string_view address);

// False for cellular, tunnel, VPN and container interfaces (by name, in any
// case) and for an empty name.
bool isLanInterface(std::string_view interfaceName);

}  // namespace ulvox
