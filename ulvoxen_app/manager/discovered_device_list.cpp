// The shared list of discovered devices.
#include "ulvoxen_app/manager/discovered_device_list.h"

#include <algorithm>

namespace ulvox {

// The pointer leads into the vector itself, so an append or a removal can leave it dangling; use
// it before the list changes.
const Device* DiscoveredDeviceList::find(const std::string& id) const {
    const auto found = std::find_if(m_items.begin(), m_items.end(), [&](const Device& each) { return each.id == id; });
    return found == m_items.end() ? nullptr : &*found;
}

void DiscoveredDeviceList::append(Device device) {
    m_items.push_back(std::move(device));
    Q_EMIT changed();
}

// Where several entries share the identifier, the later ones stay as they are; the order of the
// list does not change.
bool DiscoveredDeviceList::replaceFirst(const Device& device) {
    const auto found =
        std::find_if(m_items.begin(), m_items.end(), [&](const Device& each) { return each.id == device.id; });
    if (found == m_items.end()) return false;
    *found = device;
    Q_EMIT changed();
    return true;
}

std::size_t DiscoveredDeviceList::removeWhere(const std::function<bool(const Device&)>& match) {
    const std::size_t removed = std::erase_if(m_items, match);
    // A pass that matches nothing stays silent, so listeners do not refresh for an unchanged list.
    if (removed > 0) Q_EMIT changed();
    return removed;
}

std::size_t DiscoveredDeviceList::removeId(const std::string& id) {
    return removeWhere([&](const Device& each) { return each.id == id; });
}

}  // namespace ulvox
