// The sockets of the hotspot fast lane as the backend sees them: a listening
// host that serves exactly one link, and the connect and listen operations.
// Kept apart from the backend so that Qt's meta-object compiler, which reads
// the sockets' header, never reads the capability header.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/fast_lane/fast_lane_link.h"
#include "ulvoxen_app/links/hotspot/hotspot_native.h"

namespace ulvox {

inline constexpr const char* kHotspotCancelled = "Hotspot cancelled";
inline constexpr const char* kHotspotRoleUnavailable = "Hotspot role unavailable";
inline constexpr const char* kHotspotPermissionUnavailable = "Hotspot permission unavailable";
inline constexpr const char* kHotspotClosed = "Hotspot closed";
inline constexpr const char* kHotspotLinkClosed = "Hotspot link closed";
inline constexpr const char* kInvalidHotspotFrame = "Invalid hotspot frame";
inline constexpr const char* kInvalidHotspotSocketScope = "Invalid hotspot socket scope";
inline constexpr const char* kHotspotInterfaceUnavailable = "Hotspot interface unavailable";
inline constexpr const char* kMissingHotspotInterfaceBinding = "Missing hotspot interface binding";
inline constexpr const char* kUnexpectedHotspotSocketTarget = "Unexpected hotspot socket target";
inline constexpr std::chrono::seconds kHotspotStopRetry{10};

// A listening host on the temporary network; it serves exactly one link.
class HotspotSocketHost {
public:
    virtual ~HotspotSocketHost();
    virtual std::string address() const = 0;
    virtual int port() const = 0;
    virtual SharedResult<std::shared_ptr<FastLaneLink>> connection() = 0;
    virtual QCoro::Task<void> close() = 0;
};

class HotspotSockets {
public:
    virtual ~HotspotSockets();
    virtual QCoro::Task<std::shared_ptr<FastLaneLink>> connect(std::string token, HotspotParameters host,
                                                               HotspotJoinedNetwork joined) = 0;
    virtual QCoro::Task<std::shared_ptr<HotspotSocketHost>> listen(std::string token,
                                                                   std::set<std::string> addresses) = 0;
};

}  // namespace ulvox
