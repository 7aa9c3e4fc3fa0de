// The failures of temporary Wi-Fi networks that callers act on by type.
#pragma once

#include <string>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// The operating system withholds the permission a temporary Wi-Fi network
// needs; the fast lane turns it into a request for the user's approval.
class HotspotPermissionRequired : public Error {
public:
    HotspotPermissionRequired() : Error(kMessage) {}
    static constexpr const char* kMessage = "Hotspot permission required";

protected:
    explicit HotspotPermissionRequired(const std::string& message) : Error(message) {}
};

// The narrower kind: a permission the user grants only in the system's
// settings, reported apart so the screens can point there.
class HotspotNarrowPermissionRequired : public HotspotPermissionRequired {
public:
    HotspotNarrowPermissionRequired() : HotspotPermissionRequired(kMessage) {}
    static constexpr const char* kMessage = "Hotspot settings permission required";
};

// A failure of the Windows WLAN service or of its worker, with a short code
// ("CLOSED", "WORKER", "BUSY", "INVALID", "INTERFACE", "PERMISSION",
// "UNAVAILABLE", "INVALID_STATE", "INVALID_PROFILE", "PUBLIC_NETWORK").
class WindowsWlanFailure : public Error {
public:
    explicit WindowsWlanFailure(std::string code)
        : Error("Windows WLAN unavailable (" + code + ")"), m_code(std::move(code)) {}
    const std::string& code() const { return m_code; }

private:
    std::string m_code;
};

// Windows has not filed the temporary network under the Public profile, so
// it would not be treated as an untrusted network.
class WindowsPublicNetworkRequired : public Error {
public:
    WindowsPublicNetworkRequired() : Error(kMessage) {}
    static constexpr const char* kMessage = "Windows public network required";
};

}  // namespace ulvox
