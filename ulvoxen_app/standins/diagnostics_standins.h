// Stand-in for a service of a subsystem that has not landed yet: the
// device's location. It answers as a device without one does.
#pragma once

namespace ulvox {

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
