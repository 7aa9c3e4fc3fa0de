// HotspotParameters: what a device hosting a temporary hotspot tells the
// joining device inside their private session (network name, password and
// the WebSocket endpoint on the hotspot's private address), validated on
// construction and written as a private map. The rules are public predicates
// so that the backends check what they are handed in the same way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

class HotspotParameters {
public:
    // Throws FormatError "Invalid private hotspot parameters" unless all four
    // values follow their rules.
    HotspotParameters(std::string ssid, std::string password, std::string host, std::int64_t port);

    // A peer's map: "ssid", "password" and "host" as text and "port" as an
    // integer, else the same error as the constructor.
    static HotspotParameters fromPrivateMap(const ValueMap& map);
    static HotspotParameters fromPrivateMap(const Value& value);

    ValueMap toPrivateMap() const;

    // "ws://host:port/ulvox/v1/" and the token. Throws FormatError "Invalid
    // hotspot transfer token" unless the token is a 24-character session
    // token.
    std::string websocket(std::string_view token) const;

    const std::string& ssid() const { return m_ssid; }
    const std::string& password() const { return m_password; }
    const std::string& host() const { return m_host; }
    std::int64_t port() const { return m_port; }

    // 1 to 32 bytes of UTF-8 without C0 controls or DEL.
    static bool validSsid(std::string_view text);
    // 8 to 63 printable ASCII characters, space included.
    static bool validPassword(std::string_view text);
    // A strict dotted IPv4 address, not loopback, in a private LAN range.
    static bool isHotspotAddress(std::string_view text);
    // Both hotspot addresses agree in their first prefixLength bits (1 to 32).
    static bool sameSubnet(std::string_view address, std::string_view otherAddress, std::int64_t prefixLength);

    bool operator==(const HotspotParameters&) const = default;

private:
    std::string m_ssid;
    std::string m_password;
    std::string m_host;
    std::int64_t m_port;
};

}  // namespace ulvox
