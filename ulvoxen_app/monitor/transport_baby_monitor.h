// TransportBabyMonitor: the baby monitor's ports. One BabyMonitorPort per
// (contact, monitor id) carries the control signals, which may travel over
// the mesh as transient applications; from it, on demand, one
// BabyMonitorOutputPort bound to a connected direct LAN session carries the
// output signals (return voice, calming sound). Both latch; a monitor port
// reserves one output port only, and once that went stale it reserves none.
//
// The monitor needs a contact whose verified fingerprint is its current
// one, with contacts unrestricted.
//
// It takes part in the transport through the feature registration
// (baby_monitor_transport_binding.h builds it over a service and registers
// it): it owns the "babyMonitor" wire type, which every path may carry from
// a consented contact; what it does not admit drops in silence.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_private_ports.h"
#include "ulvoxen_app/transport_service/feature/feature_stream.h"

namespace ulvox {

class SecureSession;

namespace transport {

class TransportDirectSessions;
class TransportFeatureModel;
class TransportMeshPort;

inline constexpr const char* kMonitorSignalPurpose = "Monitor signal has another purpose";
inline constexpr const char* kMonitorContactUnavailable = "Monitor contact unavailable";

struct BabyMonitorOutputPort {
    using Check = std::function<bool()>;
    FeatureStream<BabyMonitorSignal> signals;
    // MessageAdmissionCancelled for another monitor id, a control method, a
    // stale port or a caller that no longer wants it.
    std::function<QCoro::Task<void>(BabyMonitorSignal signal, Check current)> send;
    Check current;
};

struct BabyMonitorPort {
    using Check = std::function<bool()>;
    FeatureStream<BabyMonitorSignal> signals;
    // ArgumentError "Monitor signal has another purpose" for another monitor
    // id or an output method; StateError "Monitor contact unavailable" while
    // not allowed or unwanted.
    std::function<QCoro::Task<void>(BabyMonitorSignal signal, Check current)> send;
    Check allowed;
    std::function<bool()> directOutputAvailable;
    std::function<std::optional<BabyMonitorOutputPort>()> reserveOutput;
};

class TransportBabyMonitor final : public TransportFeature, public FeatureReceiver {
public:
    struct Ports {
        TransportMeshPort& mesh;
        TransportDirectSessions& directSessions;
        TransportFeatureModel& model;
    };

    explicit TransportBabyMonitor(Ports ports);
    ~TransportBabyMonitor() override;
    TransportBabyMonitor(const TransportBabyMonitor&) = delete;
    TransportBabyMonitor& operator=(const TransportBabyMonitor&) = delete;

    // The monitor id's own FormatError when it is not a valid session id.
    BabyMonitorPort babyMonitorPort(const std::string& contactId, const std::string& monitorId);

    FeatureRegistration registration() override;
    QCoro::Task<void> receive(FeatureFrame frame) override;

    // A "babyMonitor" map: true once published; false (the signal drops in
    // silence) from a contact the monitor does not admit, for a payload
    // that does not parse, or an output signal that did not come over a
    // direct session.
    QCoro::Task<bool> receive(PeerProfile sender, ValueMap map, PrivateDelivery delivery);

private:
    std::optional<BabyMonitorOutputPort> reserve(const std::string& contactId, const std::string& monitorId,
                                                 const BabyMonitorPort::Check& allowed);

    Ports m_ports;
};

}  // namespace transport
}  // namespace ulvox
