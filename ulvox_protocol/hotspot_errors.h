// The failures of temporary Wi-Fi networks that callers act on by type.
#pragma once

#include <string>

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

}  // namespace ulvox
