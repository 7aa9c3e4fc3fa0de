/*
 * Parses incoming monitor frames, publishes them on one shared broadcast and gives each port a
 * filtered view of it. A record's outputSession splits the traffic: it is null for control signals
 * and names the direct session for output signals. Control sends go through the feature model,
 * while output sends go straight to the session their port was reserved on. Permission is asked
 * again at each send and each delivery, not just when a port is made. The ports keep raw pointers
 * to the model and to this object, so both must outlive any use of a port.
 */
#include "ulvoxen_app/monitor/transport_baby_monitor.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"

namespace ulvox::transport {

namespace {

// Direct session keys can have other prefixes; only those starting with this one may carry output
// signals.
constexpr const char* kMonitorLanPrefix = "lan:";

// Asked when a session is looked for and again on each check of a reserved port, so a later
// decline or disconnect ends the port.
bool monitorSessionOpen(const SecureSession& session) {
    return session.state() == SessionState::connected && !session.declined();
}

// False as long as the session has no peer profile, so a session whose peer is not known yet is
// never matched to a contact.
bool monitorPeerIs(const SecureSession& session, const std::string& contactId) {
    const auto& peer = session.peerProfile();
    return peer && peer->id == contactId;
}

// Shared by control and output sends. receive() reads the signal back from the same "payload" key.
Bytes monitorFrame(const BabyMonitorSignal& signal) {
    return TransportFeatureModel::applicationFrame(
        ValueMap{{Value("type"), Value("babyMonitor")}, {Value("payload"), Value(signal.toJson())}});
}

}  // namespace

TransportBabyMonitor::TransportBabyMonitor(Ports ports) : m_ports(ports) {}

TransportBabyMonitor::~TransportBabyMonitor() = default;

FeatureRegistration TransportBabyMonitor::registration() {
    FeatureAdmission rule;
    // Control signals travel every path; output signals only count over a
    // direct session, which the monitor checks itself.
    rule.ingress = {FeatureIngress::meshSession, FeatureIngress::bluetoothSession, FeatureIngress::meshSealed,
                    FeatureIngress::directSession, FeatureIngress::fastLane};
    // receive() also asks the model about the sender, so this rule is not the only check on the
    // contact.
    rule.consent = FeatureConsent::contact;
    // The signal reader bounds what it publishes (BabyMonitorSignal::kMaxBytes).
    rule.maximumPayload = kCarrierBounded;
    rule.refusal = FeatureRefusal::silent;
    // The registration holds this object as receiver by plain pointer, so it has to stay alive
    // while registered.
    return {"Baby monitor", {{"babyMonitor", rule, this}}};
}

// The other overload's bool is dropped here, so the caller cannot tell a published signal from a
// refused one.
QCoro::Task<void> TransportBabyMonitor::receive(FeatureFrame frame) {
    // What the monitor does not admit drops in silence.
    auto receiving = receive(std::move(frame.sender), std::move(frame.map), std::move(frame.delivery));
    co_await receiving;
}

// The join is built and thrown away only because its constructor checks the monitor id. That
// happens before anything is bound.
BabyMonitorPort TransportBabyMonitor::babyMonitorPort(const std::string& contactId, const std::string& monitorId) {
    (void)BabyMonitorSignal(BabyMonitorMethod::join, 0, monitorId);
    TransportFeatureModel* model = &m_ports.model;
    // Every closure of the port shares this one check. The contact id is copied into it because
    // the port outlives this call.
    const BabyMonitorPort::Check allowed = model->bind(FeatureBindingItems::contactItems(contactId)).check(
        [model, contactId] { return model->monitorContactAllowed(contactId); });
    BabyMonitorPort port;
    port.allowed = allowed;
    port.signals = model->broadcasts().babyMonitor.view<BabyMonitorSignal>(
        [contactId, monitorId, allowed](const MonitorRecord& record) -> std::optional<BabyMonitorSignal> {
            // Records with an output session belong to an output port. The permission is asked
            // last, only for records that match this contact and monitor.
            if (!record.outputSession.isNull() || record.contact != contactId) return std::nullopt;
            if (record.signal.session() != monitorId || !allowed()) return std::nullopt;
            return record.signal;
        });
    port.send = [model, contactId, monitorId, allowed](BabyMonitorSignal signal,
                                                       BabyMonitorPort::Check caller) -> QCoro::Task<void> {
        // Tested before the permission, so a signal on the wrong port is reported as such even
        // when the port is stale.
        if (signal.session() != monitorId || isBabyMonitorOutput(signal.method())) {
            throw ArgumentError(kMonitorSignalPurpose);
        }
        // Used twice: here to refuse at once, then handed on with the frame so the model can ask
        // again before it goes out.
        const BabyMonitorPort::Check combined = bothHold(allowed, std::move(caller));
        if (!combined()) throw StateError(kMonitorContactUnavailable);
        auto sending = model->sendTransientApplication(contactId, monitorFrame(signal), combined);
        co_await sending;
    };
    // A looser test than reserve(), which also wants a committed channel, a mesh link, no running
    // binding job and a session that is not for verification only. True here therefore does not
    // promise that reserveOutput() gives a port.
    port.directOutputAvailable = [this, contactId, allowed] {
        if (!allowed()) return false;
        for (const std::string& key : m_ports.directSessions.endpointIds()) {
            const SecureSession* session = m_ports.directSessions.session(key);
            if (key.starts_with(kMonitorLanPrefix) && session != nullptr && monitorSessionOpen(*session) &&
                monitorPeerIs(*session, contactId)) {
                return true;
            }
        }
        return false;
    };
    // The first output port reserved, handed out again while current.
    auto held = std::make_shared<std::optional<BabyMonitorOutputPort>>();
    port.reserveOutput = [this, held, contactId, monitorId, allowed]() -> std::optional<BabyMonitorOutputPort> {
        if (*held) {
            // A stale reservation is kept, not cleared, and that is what blocks a second one. A
            // failed reserve() leaves held empty, so a later call may still succeed.
            if ((*held)->current()) return *held;
            return std::nullopt;
        }
        if (!allowed()) return std::nullopt;
        *held = reserve(contactId, monitorId, allowed);
        return *held;
    };
    return port;
}

std::optional<BabyMonitorOutputPort> TransportBabyMonitor::reserve(const std::string& contactId,
                                                                   const std::string& monitorId,
                                                                   const BabyMonitorPort::Check& allowed) {
    TransportFeatureModel* model = &m_ports.model;
    for (const std::string& key : m_ports.directSessions.endpointIds()) {
        SecureSession* session = m_ports.directSessions.session(key);
        const std::shared_ptr<CommittedChannel> channel = m_ports.directSessions.committedChannel(key);
        // The null tests must come first, as the later conditions dereference the session. The
        // first endpoint to pass them all is taken.
        if (!key.starts_with(kMonitorLanPrefix) || session == nullptr || !channel || !monitorSessionOpen(*session) ||
            session->verificationOnly() || !monitorPeerIs(*session, contactId) ||
            m_ports.directSessions.bindingJobRuns(*session) || !m_ports.mesh.mesh().hasLink(key)) {
            continue;
        }
        // Ties the port to this very session, channel and link, so a new session with the same
        // contact does not revive it.
        FeatureBindingItems items;
        items.sessionKey = key;
        items.session = session;
        items.channel = channel;
        items.link = true;
        // Becomes null when the session is destroyed, which the closures below test before they
        // touch it.
        const QPointer<SecureSession> guarded(session);
        // Includes the monitor port's own check, so when that port goes stale its output port goes
        // with it.
        const BabyMonitorOutputPort::Check current = model->bind(items).check(
            [allowed, guarded] { return allowed() && !guarded.isNull() && monitorSessionOpen(*guarded); });
        BabyMonitorOutputPort output;
        output.current = current;
        output.signals = model->broadcasts().babyMonitor.view<BabyMonitorSignal>(
            [guarded, contactId, monitorId, current](const MonitorRecord& record) -> std::optional<BabyMonitorSignal> {
                // The null test is needed on its own: control records carry a null session, and a
                // destroyed session would otherwise compare equal to it.
                if (guarded.isNull() || record.outputSession.data() != guarded.data()) return std::nullopt;
                if (record.contact != contactId || record.signal.session() != monitorId || !current()) {
                    return std::nullopt;
                }
                return record.signal;
            });
        output.send = [guarded, monitorId, current](BabyMonitorSignal signal,
                                                    BabyMonitorOutputPort::Check caller) -> QCoro::Task<void> {
            // Evaluated below and then passed to the session with the frame, so the same condition
            // covers both moments.
            const BabyMonitorOutputPort::Check combined = bothHold(current, std::move(caller));
            if (signal.session() != monitorId || !isBabyMonitorOutput(signal.method()) || !combined() ||
                guarded.isNull()) {
                throw MessageAdmissionCancelled();
            }
            auto sending = guarded->send(monitorFrame(signal), TransmissionPriority::control, combined);
            co_await sending;
        };
        return output;
    }
    return std::nullopt;
}

QCoro::Task<bool> TransportBabyMonitor::receive(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    // Comes before parsing, so the payload of a contact that is not admitted is never read.
    if (!m_ports.model.monitorContactAllowed(sender.id)) co_return false;
    const Value* payload = map.find("payload");
    if (payload == nullptr) co_return false;
    std::optional<BabyMonitorSignal> signal;
    // Parsing can refuse in two ways, by throwing or by returning nothing; both end as false.
    try {
        signal = BabyMonitorSignal::parse(*payload);
    } catch (const Error&) {
        co_return false;
    }
    if (!signal) co_return false;
    // Starts with no output session. A control signal keeps it so even when it came over a direct
    // session, and so still reaches the control port.
    MonitorRecord record{{}, sender.id, *signal};
    if (isBabyMonitorOutput(signal->method())) {
        if (delivery.monitorOutputSession.isNull()) co_return false;
        record.outputSession = delivery.monitorOutputSession;
    }
    // Every port sees the record and its own filter decides. True is returned even when no port
    // wants it, for example for a monitor id nobody has opened.
    m_ports.model.broadcasts().babyMonitor.publish(record);
    co_return true;
}

}  // namespace ulvox::transport
