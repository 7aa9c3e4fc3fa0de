// DiscoveredDeviceList: the list of devices found nearby, shared between the
// Nearby managers that fill it and the devices controller that shows it.
// Every change emits changed() once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

class DiscoveredDeviceList : public QObject {
    Q_OBJECT
public:
    const std::vector<Device>& items() const { return m_items; }
    // The first entry with this identifier, or none.
    const Device* find(const std::string& id) const;

    void append(Device device);
    // Replaces the first entry with the device's identifier; false when none.
    bool replaceFirst(const Device& device);
    // Removes every entry that matches; answers how many went.
    std::size_t removeWhere(const std::function<bool(const Device&)>& match);
    std::size_t removeId(const std::string& id);

Q_SIGNALS:
    void changed();

private:
    std::vector<Device> m_items;
};

}  // namespace ulvox
