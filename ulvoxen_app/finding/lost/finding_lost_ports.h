// What lost mode reaches outside finding: the SOS sender that carries its
// alert and point updates to the chosen contacts, and the device's location
// access. The composition binds the sender over the safety services' SOS
// sender; a shell without a location service answers no, and lost mode then
// sends its alert without a point.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/safety/sos/sos_batch.h"

namespace ulvox {
class DatabaseService;
}

namespace ulvox::finding {

// One SOS batch to the chosen contacts, without a public copy.
struct FindingSosDispatch {
    std::optional<SharedLocation> location;
    std::vector<PrivateTarget> targets;
    std::string text;
    std::optional<BeaconSosScope> beacon;
    AdmissionCheck canAdmit;
};

// A location update appended to a batch.
struct FindingSosPoint {
    std::string pointId;
    std::string batchId;
    AdmissionCheck canAdmit;
    ProtocolTime created;
    SharedLocation location{0, 0};
    std::vector<std::string> contactIds;
    std::string text;
};

class FindingLostSender {
public:
    virtual ~FindingLostSender() = default;

    // The transport and history the sender works over, compared by identity
    // with the runtime's own.
    virtual const void* transport() const = 0;
    virtual const DatabaseService* database() const = 0;
    // StateError "SOS sender busy" while another dispatch runs.
    virtual QCoro::Task<SosBatch> dispatch(FindingSosDispatch request) = 0;
    virtual QCoro::Task<void> appendPoint(FindingSosPoint request) = 0;
    // The first stored batch with that id, none when there is none.
    virtual std::optional<SosBatch> batch(const std::string& id) const = 0;
};

// The device's location access as lost mode asks it: whether reading the
// location is already allowed. Never prompts.
class AuthorizedLocationSource {
public:
    virtual ~AuthorizedLocationSource() = default;
    virtual QCoro::Task<bool> authorized() = 0;
};

// A device without a location service (the Linux desktop): never allowed.
class UnavailableLocationSource final : public AuthorizedLocationSource {
public:
    QCoro::Task<bool> authorized() override { co_return false; }
};

}  // namespace ulvox::finding
