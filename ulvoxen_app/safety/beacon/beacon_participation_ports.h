// What beacon participation needs of the rest of the application, as narrow
// ports the composition binds over the finding runtime, the transport, the
// SOS sender, the login and the discovery service, and tests fake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/safety/beacon/beacon_exit_code.h"
#include "ulvoxen_app/safety/sos/beacon_sos_scope.h"

namespace ulvox::sos {
class BeaconSosDelivery;
}

namespace ulvox::safety {

// A captured lease on the finding permission this device gave one contact.
class BeaconPermissionLease {
public:
    virtual ~BeaconPermissionLease() = default;
    // False for good once false.
    virtual bool current() const = 0;
    // The fingerprint the permission was given to.
    virtual const std::string& fingerprint() const = 0;
    // The permission's grant, as a beacon SOS scope names it.
    virtual BeaconSosGrant grant() const = 0;
};

// The native beacon notice of one participation.
class BeaconNotice {
public:
    virtual ~BeaconNotice() = default;
    // Prepared, not withdrawn or closed, and still the host's beacon.
    virtual bool current() const = 0;
    // Shows the notice; fails when it cannot be shown or `check` stops
    // holding.
    virtual QCoro::Task<void> prepare(AdmissionCheck check) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// Who decided the age and under which decision: a new decision makes a
// new token, another gate another identity.
struct BeaconAgeDecision {
    const void* gate = nullptr;
    // Compared by identity, and held so that it is never reused.
    std::shared_ptr<const void> token;
    bool operator==(const BeaconAgeDecision&) const = default;
};

class BeaconParticipationPorts {
public:
    using ContactCheck = std::function<bool(const std::string& peer, const std::string& fingerprint)>;

    virtual ~BeaconParticipationPorts() = default;

    // --- the login
    // Communication allowed, age decision settled, over 17.
    virtual bool beaconOwnerEligible() = 0;
    virtual bool canCommunicate() = 0;
    virtual std::optional<BeaconAgeDecision> ageDecision() = 0;

    // --- the finding runtime
    virtual bool findingAvailable() = 0;
    // None when no permission was given to that peer.
    virtual std::shared_ptr<BeaconPermissionLease> capturePermission(const std::string& peer) = 0;
    virtual bool permissionAllows(const std::string& peer, const std::string& fingerprint) = 0;
    // The local permissions whose control grants, in the repository's order.
    virtual std::vector<BeaconContact> grantingPermissions() = 0;
    virtual QCoro::Task<void> drainBeaconWork() = 0;
    virtual QCoro::Task<void> refreshHost() = 0;
    // StateError when the host has no beacon slot free.
    virtual std::shared_ptr<BeaconNotice> reserveNotice(std::string title, std::string body,
                                                        std::function<void()> withdrawn) = 0;
    virtual QCoro::Task<BeaconClockReading> readBeaconClock() = 0;

    // --- the transport
    // A verified identity, authorised in person, not blocked.
    virtual bool authorizedContact(const std::string& peer) = 0;
    virtual bool beaconRadioCurrent() = 0;
    virtual QCoro::Task<void> startBeaconBluetooth(std::shared_ptr<BeaconNotice> notice, ContactCheck contacts) = 0;
    // Without a notice: the ordinary transport closes for the beacon.
    virtual QCoro::Task<void> closeForBeaconTransition(std::shared_ptr<BeaconNotice> original) = 0;
    virtual QCoro::Task<void> startTransport() = 0;

    // --- the SOS sender
    virtual void bindBeaconDelivery(std::shared_ptr<sos::BeaconSosDelivery> delivery) = 0;
    virtual QCoro::Task<void> endBeaconDelivery(std::optional<std::string> eraseMode) = 0;

    // --- the platform discovery service and the texts
    virtual void setDiscoveryEligibility(bool eligible) = 0;
    virtual void configureDiscoveryTexts() = 0;
    // The notice's title ("Beacon mode") and body ("This phone is in
    // beacon mode.") in the application's language.
    virtual std::pair<std::string, std::string> noticeTexts() = 0;
};

}  // namespace ulvox::safety
