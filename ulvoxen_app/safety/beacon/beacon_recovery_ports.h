// What the beacon exit exchange needs of the transport, the finding
// permissions and the login, as ports the composition binds over the
// transport's finding beacon path and tests wire between two phones.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/finding/finding_control.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/beacon_participation_ports.h"

namespace ulvox::safety {

// A contact's finding port as the exchange sees it: who it is, and the
// transport's own port behind it.
struct BeaconRecoveryPort {
    std::string peerId;
    // The fingerprint verified for the peer when the port was made.
    std::string fingerprint;
    std::shared_ptr<const void> native;
};

// The direct Bluetooth path between the two phones.
class BeaconExitPath {
public:
    virtual ~BeaconExitPath() = default;
    virtual bool current() = 0;
    // Whether a control received on `port` came over this very path.
    virtual bool acceptsIngress(const BeaconRecoveryPort& port) = 0;
    // MessageAdmissionCancelled once stale or when `current` fails.
    virtual QCoro::Task<void> send(FindingControl control, std::function<bool()> current) = 0;
};

class BeaconRecoveryPorts {
public:
    virtual ~BeaconRecoveryPorts() = default;

    // A direct path to the port's contact (over the link `incoming` came
    // in on, when given), or none.
    virtual std::shared_ptr<BeaconExitPath> path(const BeaconRecoveryPort& port,
                                                 const std::optional<BeaconRecoveryPort>& incoming) = 0;
    // Seals the acknowledgement now; it is delivered only once the beacon
    // released the radio, with the lifetime left until `deadline`.
    virtual QCoro::Task<BeaconExitAcknowledgement> prepareExitAck(BeaconRecoveryPort port, FindingControl ack,
                                                                  std::function<bool()> check,
                                                                  ProtocolTime deadline) = 0;
    virtual ProtocolTime now() = 0;
    virtual std::string newToken() = 0;
    virtual std::shared_ptr<BeaconPermissionLease> capturePermission(const std::string& peer) = 0;
    virtual bool beaconOwnerEligible() = 0;
    virtual std::optional<BeaconAgeDecision> ageDecision() = 0;
};

}  // namespace ulvox::safety
