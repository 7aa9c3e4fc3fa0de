// The Bluetooth signal leases that the mesh transport lends to finding and
// to the people view: the signal of one peer over one central link, which
// side should be central toward a peer, scanning at full power, and the
// signal of every device this one has a link with, heard in its
// advertisements whichever side connected. Every lease checks on each use
// that the transport and its holder are still current and closes itself
// otherwise; a closed lease answers none, false or nothing and never opens
// again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/finding/finding_signal_filter.h"
#include "ulvox_transport/mesh/mesh_direct.h"
#include "ulvoxen_app/links/ble/ble_types.h"

namespace ulvox {

class BleMeshTransport;
struct BleLink;

inline constexpr const char* kFindingRolesFull = "Finding roles full";
inline constexpr const char* kFindingRoleUnavailable = "Finding role unavailable";
inline constexpr const char* kFindingScansFull = "Finding scans full";
inline constexpr const char* kFindingScanUnavailable = "Finding scan unavailable";

class BleFindingSignalLease : public std::enable_shared_from_this<BleFindingSignalLease> {
public:
    BleFindingSignalLease(BleMeshTransport& transport, MeshDirectIngress ingress, std::string device,
                          std::string linkKey, std::function<bool()> holderCurrent);

    bool current();
    void close();
    // Takes a newer ingress of the same peer and link.
    bool renew(MeshDirectIngress ingress);
    std::optional<FindingSignalReading> reading();
    bool observe(const BleEvent& event);
    const MeshDirectIngress& ingress() const { return m_ingress; }
    bool isClosed() const { return m_closed; }

private:
    bool linkLive() const;

    BleMeshTransport& m_transport;
    MeshDirectIngress m_ingress;
    std::string m_device;
    std::string m_linkKey;
    std::function<bool()> m_holderCurrent;
    FindingSignalFilter m_filter;
    bool m_closed = false;
};

class BleFindingRoleLease : public std::enable_shared_from_this<BleFindingRoleLease> {
public:
    BleFindingRoleLease(BleMeshTransport& transport, bool central, std::function<std::optional<std::string>()> peer,
                        std::function<bool()> holderCurrent);

    // The peer's mesh id; none (and closed) once stale.
    std::optional<std::string> peer();
    bool central() const { return m_central; }
    void close();
    bool isClosed() const { return m_closed; }

private:
    BleMeshTransport& m_transport;
    bool m_central;
    std::function<std::optional<std::string>()> m_peer;
    std::function<bool()> m_holderCurrent;
    bool m_closed = false;
};

class BleFindingScanLease : public std::enable_shared_from_this<BleFindingScanLease> {
public:
    BleFindingScanLease(BleMeshTransport& transport, std::function<bool()> holderCurrent);

    bool current();
    void close();
    bool isClosed() const { return m_closed; }

private:
    BleMeshTransport& m_transport;
    std::function<bool()> m_holderCurrent;
    bool m_closed = false;
};

class BlePeopleSignalLease : public std::enable_shared_from_this<BlePeopleSignalLease> {
public:
    struct Reading {
        // True while the reading may still be shown.
        std::function<bool()> current;
        FindingSignalReading reading;
    };

    BlePeopleSignalLease(BleMeshTransport& transport, std::function<bool()> holderCurrent);

    bool current();
    void close();
    // By peer id.
    std::map<std::string, Reading> readings();
    bool isClosed() const { return m_closed; }

    // For the transport.
    void refresh(const BleLink& link);
    bool observe(const BleEvent& event);
    // Forgets the link's entry; true when there was one.
    bool drop(const BleLink& link);
    void setAnnounced() { m_announced = true; }

private:
    struct Path {
        std::shared_ptr<FindingSignalFilter> filter;
        MeshDirectEgress egress;
    };
    bool live(const BleLink& link) const;

    BleMeshTransport& m_transport;
    std::function<bool()> m_holderCurrent;
    std::map<std::string, Path> m_paths;
    bool m_closed = false;
    bool m_announced = false;
};

}  // namespace ulvox
