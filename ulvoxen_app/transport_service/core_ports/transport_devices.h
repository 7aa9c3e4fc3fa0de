// TransportDevices: what the transport asks of the people list's owner (the
// devices controller in the application): the discovered devices it edits
// as LAN peers come and go or lose their permission, the rebuild of the
// displayed list, and the preparation of a hotspot for a fast lane. The
// service graph binds it; without one the transport edits no list and
// prepares no hotspot.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"

namespace ulvox {

enum class FastLaneRole : std::uint8_t;

namespace transport {

class TransportDevices {
public:
    virtual ~TransportDevices() = default;

    virtual std::vector<Device> discoveredDevices() const = 0;
    virtual void setDiscoveredDevices(std::vector<Device> devices) = 0;
    virtual void refreshDisplayedList() = 0;
    // Whether the owner was closed: a closed list stales what was handed
    // out over it (the people radar).
    virtual bool closed() const { return false; }
    // Answers whether the hotspot is ready for the role; `isCurrent` is asked
    // after every wait.
    virtual QCoro::Task<bool> prepareHotspotTransfer(std::string peerDeviceId, FastLaneRole role,
                                                     std::function<bool()> isCurrent) = 0;
};

}  // namespace transport
}  // namespace ulvox
