// The DNS-SD broadcaster the LAN advertiser announces through: the platform
// makes one broadcast per service description, and each broadcast is
// initialised, started and stopped, each step later and possibly failing.
// The Avahi implementation lives with the application's platform layer;
// tests give a recording one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/lan_announcement.h"

namespace ulvox {

// One service to announce: its instance name, type ("_ulvoxen._tcp"), port
// and TXT attributes (UTF-8 values; keys printable ASCII without "=").
struct DnsSdService {
    std::string name;
    std::string type;
    std::uint16_t port = 0;
    LanAttributes attributes;
    bool operator==(const DnsSdService&) const = default;
};

class DnsSdBroadcast {
public:
    virtual ~DnsSdBroadcast();
    virtual QCoro::Task<void> initialize() = 0;
    virtual QCoro::Task<void> start() = 0;
    virtual QCoro::Task<void> stop() = 0;
};

class DnsSdBroadcaster {
public:
    virtual ~DnsSdBroadcaster();
    virtual std::unique_ptr<DnsSdBroadcast> create(const DnsSdService& service) = 0;
};

}  // namespace ulvox
