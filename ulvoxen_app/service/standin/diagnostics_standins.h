// Stand-ins for the services of subsystems that have not landed yet: field
// diagnostics and the device's location. Each answers as a device without
// the feature does (nothing recorded, no location).
#pragma once

#include <cstddef>

#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"

namespace ulvox {

// FIXME: stand-in until the diagnostics subsystem brings the field
// diagnostics service; it records nothing.
class FieldDiagnosticsService final : public transport::TransportFieldDiagnostics {
public:
    bool recording() const override { return false; }
    void blePacket(bool outgoing, std::size_t bytes) override {
        (void)outgoing;
        (void)bytes;
    }
    void setSampler(Sampler sampler) override { (void)sampler; }
};

// The device's location, read by the features that share one.
// FIXME: stand-in until the safety services bring the location source.
class LocationSource {
public:
    virtual ~LocationSource() = default;
    // Whether a position can be read at all.
    virtual bool available() const = 0;
};

// FIXME: stand-in until the safety services bring the platform's location
// source; this device has none.
class DeviceLocationSource final : public LocationSource {
public:
    bool available() const override { return false; }
};

}  // namespace ulvox
