// DiscoveredDeviceList: the list of devices found nearby, shared between the
// Nearby managers that edit it and the devices controller, which shows its
// cell as nearbyDevices. The transport writes the same cell, so whoever
// follows the list observes the cell rather than the edits made here.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QProperty>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

class DiscoveredDeviceList {
public:
    const std::vector<Device>& items() const { return devices.value(); }
    // The first entry with this identifier, or none.
    const Device* find(const std::string& id) const;

    void append(Device device);
    // Replaces the first entry with the device's identifier; false when none.
    bool replaceFirst(const Device& device);
    // Removes every entry that matches; answers how many went.
    std::size_t removeWhere(const std::function<bool(const Device&)>& match);
    std::size_t removeId(const std::string& id);

    // Each edit above writes the cell once.
    QProperty<std::vector<Device>> devices;
};

}  // namespace ulvox
