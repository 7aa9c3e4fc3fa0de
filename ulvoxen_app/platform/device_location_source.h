// The device's location as this platform gives it. The Linux desktop has no
// position source the application may read (no location service is asked
// and no permission can be granted), so the device's source answers that no
// position can be read: this is the platform's answer, not a placeholder.
// The meeting-point dialog and the finding screens keep the registered
// source and ask it nothing further while it is unavailable.
#pragma once

namespace ulvox {

// The device's location, read by the features that share one.
class LocationSource {
public:
    virtual ~LocationSource() = default;
    // Whether a position can be read at all.
    virtual bool available() const = 0;
};

// This device's source: no position can be read here.
class DeviceLocationSource final : public LocationSource {
public:
    bool available() const override { return false; }
};

}  // namespace ulvox
