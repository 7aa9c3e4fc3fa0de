// The address of a private-internet relay: a secure WebSocket address whose
// host is a public DNS name. The user types one, the preferences keep one
// and contacts propose them, so every address is read as untrusted text and
// brought into one normal form (lower-case scheme and host, no default port,
// no bare trailing slash) that compares equal for the same relay.
#pragma once

#include <string>
#include <string_view>

namespace ulvox::private_internet {

inline constexpr const char* kInvalidRelayAddress = "Invalid secure relay address";
inline constexpr const char* kRelayNeedsPublicName = "Relay needs a public DNS name";
inline constexpr std::size_t kMaximumRelayAddressLength = 512;
inline constexpr std::size_t kMaximumRelayHostLength = 253;

// The normalized address; FormatError kInvalidRelayAddress (not wss, too
// long, not printable ASCII, user info, query, fragment, a port outside 1 to
// 65535, a bad path) or kRelayNeedsPublicName (a host of 254 characters or
// more, a single label, a bad label, a local or internal name, an address
// literal).
std::string normalizeRelayAddress(std::string_view address);

// The address itself when it already is in normal form and names a public
// relay, as relays proposed by a contact must be: upper case, a port with
// leading zeros, a bare "/" or dot segments are refused, not rewritten, and
// an explicit port (":443" too) is kept as written. FormatError
// kInvalidRelayAddress or kRelayNeedsPublicName as above; also
// kRelayNeedsPublicName for a last label that does not begin with a letter.
std::string relayEndpoint(std::string_view address);

// The host of a normalized address.
std::string relayHost(std::string_view normalized);

}  // namespace ulvox::private_internet
