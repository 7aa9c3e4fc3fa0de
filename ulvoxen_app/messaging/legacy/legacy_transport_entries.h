// What the legacy key exchange and the message service ask of the transport
// service about a device: whether it is reached over a secure route, whether
// it has a mesh identity, and which nearby endpoint carries it.
#pragma once

#include <optional>
#include <string>

namespace ulvox {

// The graph binds the transport service's answers (TransportMessageEntries);
// these defaults are those of a device without a transport: every device
// counts as unknown, unreachable over a secure route, and without a nearby
// endpoint.
class LegacyTransportEntries {
public:
    virtual ~LegacyTransportEntries() = default;

    // The device has a mesh identity; such peers never use the legacy road.
    virtual bool hasKnownIdentity(const std::string& deviceId) const {
        static_cast<void>(deviceId);
        return false;
    }
    // The device's endpoint is a LAN, mesh or radio link, or it has a known
    // identity.
    virtual bool usesSecureTransport(const std::string& deviceId) const {
        static_cast<void>(deviceId);
        return false;
    }
    virtual bool isSecureReady(const std::string& deviceId) const {
        static_cast<void>(deviceId);
        return false;
    }
    virtual bool canQueueSealed(const std::string& deviceId) const {
        static_cast<void>(deviceId);
        return false;
    }
    // The nearby endpoint registered for the device.
    virtual std::optional<std::string> nearbyEndpoint(const std::string& deviceId) const {
        static_cast<void>(deviceId);
        return std::nullopt;
    }
};

}  // namespace ulvox
