// The shared list of discovered devices.
#include "ulvoxen_app/devices/discovered_device_list.h"

#include <algorithm>

namespace ulvox {

// Edits the shared list of discovered devices by copying it, changing the copy and assigning that
// to the cell in one write, so observers never see a half-made edit. A pointer from find refers
// into the stored list and must not be kept across an edit.
const Device* DiscoveredDeviceList::find(const std::string& id) const {
    const auto& items = devices.value();
    const auto found = std::find_if(items.begin(), items.end(), [&](const Device& each) { return each.id == id; });
    return found == items.end() ? nullptr : &*found;
}

void DiscoveredDeviceList::append(Device device) {
    auto items = devices.value();
    items.push_back(std::move(device));
    devices = std::move(items);
}

bool DiscoveredDeviceList::replaceFirst(const Device& device) {
    auto items = devices.value();
    const auto found =
        std::find_if(items.begin(), items.end(), [&](const Device& each) { return each.id == device.id; });
    if (found == items.end()) return false;
    *found = device;
    devices = std::move(items);
    return true;
}

std::size_t DiscoveredDeviceList::removeWhere(const std::function<bool(const Device&)>& match) {
    auto items = devices.value();
    const std::size_t removed = std::erase_if(items, match);
    // Without a match the cell is not written, so its observers have nothing to react to.
    if (removed > 0) devices = std::move(items);
    return removed;
}

std::size_t DiscoveredDeviceList::removeId(const std::string& id) {
    return removeWhere([&](const Device& each) { return each.id == id; });
}

}  // namespace ulvox
