// The Windows WLAN service as the WLAN worker uses it: the Wi-Fi interfaces,
// the connection of an interface (profile, SSID, whether the profile is a
// temporary one), the interface's IPv4 address on a hotspot network,
// connecting with a temporary or a saved profile, disconnecting, and whether
// Windows files the current network as Public. The calls block; only the
// worker's own thread makes them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/hotspot_parameters.h"

namespace ulvox {

inline constexpr const char* kWindowsWlanUnavailable = "Windows WLAN unavailable";
inline constexpr const char* kInvalidTemporaryWifiProfileToken = "Invalid temporary Wi-Fi profile token";

struct WindowsWlanConnection {
    std::string profileName;
    std::string ssid;
    bool connected = true;
    // The profile is not among the interface's saved profiles.
    bool temporary = false;
    bool operator==(const WindowsWlanConnection&) const = default;
};

struct WindowsWlanAddress {
    std::string address;
    std::uint8_t prefixLength = 0;
};

class WindowsWlanApi {
public:
    virtual ~WindowsWlanApi();

    // Interface ids: the GUID's 16 bytes as they lie in memory, in 32
    // lower-case hexadecimal digits.
    virtual std::vector<std::string> interfaces() = 0;
    virtual std::optional<WindowsWlanConnection> connection(const std::string& interfaceId) = 0;
    virtual std::optional<WindowsWlanAddress> localAddress(const std::string& interfaceId) = 0;
    virtual void connectTemporary(const std::string& interfaceId, const std::string& token,
                                  const HotspotParameters& parameters) = 0;
    virtual void connectProfile(const std::string& interfaceId, const std::string& profileName) = 0;
    virtual void disconnect(const std::string& interfaceId) = 0;
    // True: Public; false: another profile (WindowsPublicNetworkRequired is
    // the caller's answer); none: Windows has not decided yet.
    virtual std::optional<bool> readPublicNetwork(const std::string& interfaceId) = 0;
    virtual void close() = 0;
};

// The system's WLAN service. Outside Windows: UnsupportedError "Windows WLAN
// unavailable".
std::unique_ptr<WindowsWlanApi> createNativeWindowsWlanApi();

// The temporary profile handed to the connect call (never saved): one XML
// element without declaration or whitespace, the SSID in hexadecimal and
// the password escaped. FormatError "Invalid temporary Wi-Fi profile token".
std::string temporaryWindowsWlanProfile(const std::string& token, const HotspotParameters& parameters);

}  // namespace ulvox
