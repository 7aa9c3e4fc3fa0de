// BeaconSosDelivery: the SOS delivery one beacon activation binds to the
// SOS sender while its radio runs. It answers whether a beacon batch's
// recipients may still be reached: each must hold the lease captured at the
// start, on the very grant the batch names, and the lease must still be
// current. Once its owner's check fails it retires for good, and its
// retirement signal cancels a send in flight.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/safety/beacon/beacon_participation_ports.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_ports.h"

namespace ulvox::safety {

class BeaconSosDelivery final : public sos::BeaconSosDelivery {
public:
    using Leases = std::map<std::string, std::shared_ptr<BeaconPermissionLease>>;

    BeaconSosDelivery(std::function<bool()> stillCurrent, Leases leases, std::string id, std::string name);

    const std::string& beaconId() const override { return m_id; }
    const std::string& name() const override { return m_name; }
    // False once retired; asks the owner's check otherwise and retires
    // when it fails or throws.
    bool current() const override;
    // Current, a lease held for the recipient on exactly that grant, and
    // the lease still current.
    bool permits(const std::string& recipient, const BeaconSosGrant& grant) const override;
    // The scope is this activation's and every recipient is permitted.
    bool admits(const BeaconSosScope& scope) const override;
    void retire() override;
    // Completes once, when retired.
    SharedResult<void> retirement() const override { return m_retirement; }

private:
    std::function<bool()> m_stillCurrent;
    const Leases m_leases;
    std::string m_id;
    std::string m_name;
    SharedResult<void> m_retirement;
    mutable bool m_retired = false;
};

}  // namespace ulvox::safety
