/*
 * Turns a contact into a port that carries finding controls out, and feeds the controls that
 * contact sends into the one attached receiver. Both directions share PortState: its check is
 * asked before a send, after sealing and around a reception, and one failure retires the port for
 * good. An incoming control passes the contact, parsing, ingress and binding checks before a port
 * is opened for the answer and the receiver runs. Port sends and detaching hold a weak pointer to
 * m_alive, since the transport may go while they are suspended.
 */
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"
#include "ulvoxen_app/transport_service/core/transport_late_field.h"
#include "ulvoxen_app/transport_service/core/transport_radio_ports.h"
#include "ulvoxen_app/transport_service/core/transport_send_routes.h"

namespace ulvox::transport {

namespace {

bool routedFindingMethod(FindingMethod method) {
    return method == FindingMethod::permission || method == FindingMethod::ring || method == FindingMethod::ringStop;
}

// An empty function counts as a refusal, so a check that was not supplied denies instead of
// throwing std::bad_function_call.
bool findingHolds(const std::function<bool()>& check) { return check && check(); }

// Free of the lambdas that start them, so a holder may drop its port or its
// detach callback while the operation runs.
QCoro::Task<void> detachBinding(std::weak_ptr<bool> alive, std::shared_ptr<FindingReceiverBinding> binding,
                                std::function<void(const std::shared_ptr<FindingReceiverBinding>&)> clear) {
    const SharedResult<void> closing = binding->close();
    co_await closing;
    // The transport may have been destroyed while the close was awaited, and clear writes to its
    // slot, so the token is tested after the suspension.
    if (!alive.expired()) clear(binding);
}

}  // namespace

// --- the receiver binding ------------------------------------------------------------

FindingReceiverBinding::FindingReceiverBinding(FindingReceiver receiver) : m_receiver(std::move(receiver)) {}

// The signal stands for this reception in m_inFlight from before the receiver starts until it has
// ended, which is what lets drain wait for it. A reception refused by the first check never enters
// the list.
QCoro::Task<void> FindingReceiverBinding::receive(FindingContactPort port, FindingControl control) {
    if (m_closed || !findingHolds(port.allowed)) throw StateError(kFindingReceiverRetired);
    const SharedResult<void> signal;
    m_inFlight.push_back(signal);
    std::exception_ptr failure;
    try {
        const FindingContactPort handed = port;
        auto receiving = m_receiver(handed, std::move(control));
        co_await receiving;
        if (m_closed || !findingHolds(port.allowed)) throw StateError(kFindingReceiveRetired);
    } catch (...) {
        // The error is held back so that the lines below run on failure too: a signal left
        // uncompleted would keep drain, and with it close, waiting forever.
        failure = std::current_exception();
    }
    std::erase_if(m_inFlight, [&signal](const SharedResult<void>& held) { return held.sameAs(signal); });
    signal.complete();
    if (failure) std::rethrow_exception(failure);
}

SharedResult<void> FindingReceiverBinding::close() {
    if (!m_closing) {
        // Set before drain takes its snapshot, so no reception can start that the snapshot misses.
        // A receiver must not await this operation from inside its own reception, which would then
        // wait for itself.
        m_closed = true;
        m_closing = SharedResult<void>::fromTask(drain());
    }
    return *m_closing;
}

QCoro::Task<void> FindingReceiverBinding::drain() {
    // A copy, since each reception erases its entry from m_inFlight while this loop is suspended
    // and would invalidate the iteration.
    const std::vector<SharedResult<void>> running = m_inFlight;
    for (const SharedResult<void>& reception : running) co_await reception;
}

// --- ports -------------------------------------------------------------------------

struct TransportFinding::PortState {
    // Read only after alive has been found unexpired; the state can outlive the transport through
    // a port that a holder keeps.
    TransportFinding* owner = nullptr;
    std::weak_ptr<bool> alive;
    std::string peerId;
    std::string fingerprint;
    FindingAccessRevision revision;
    Check holderCheck;
    // The beacon in force when the port was made, possibly null. A beacon that starts, stops or is
    // replaced retires the port, so the send path can be chosen from this field.
    std::shared_ptr<NativeFindingBeacon> beacon;
    std::optional<MeshDirectIngress> ingress;
    bool retired = false;

    bool allowed() {
        if (retired) return false;
        // Retired first and restored only at the end, so each early return below latches, and so
        // does an exception from one of the callbacks. A callback that asks this port again
        // meanwhile gets false.
        retired = true;
        if (alive.expired() || !findingHolds(holderCheck)) return false;
        const Ports& ports = owner->m_ports;
        if (ports.beacon() != beacon) return false;
        if (ingress && !owner->ingressHolds(*ingress)) return false;
        if (ports.disposed()) return false;
        if (!owner->contactAllowed(peerId)) return false;
        const std::optional<std::string> verified = ports.verifiedFingerprint(peerId);
        if (fingerprint.empty() || !verified || *verified != fingerprint) return false;
        // One changed part is enough: with conversation 4 at creation and 5 now, the port is
        // retired even though the fingerprint is the same.
        if (!(ports.accessRevision(peerId) == revision)) return false;
        retired = false;
        return true;
    }
};

TransportFinding::TransportFinding(Ports ports) : m_ports(std::move(ports)) {
    if (m_ports.receivers == nullptr) return;
    m_receiving = m_ports.receivers->add(
        "finding", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) -> QCoro::Task<void> {
            return receiveFindingApplication(sender.id, map.get("payload"), delivery.directIngress);
        });
}

// Holders test whether their weak token has expired. m_alive is declared last and therefore
// destroyed first, so they find it expired before the ports and the binding go.
TransportFinding::~TransportFinding() { *m_alive = false; }

bool TransportFinding::sameIngress(const MeshDirectIngress& a, const MeshDirectIngress& b) {
    return a.peer == b.peer && a.linkId == b.linkId && a.medium == b.medium && !a.router.owner_before(b.router) &&
           !b.router.owner_before(a.router);
}

bool TransportFinding::ingressHolds(const MeshDirectIngress& ingress) const {
    return m_ports.ownsIngress(ingress) && findingHolds(ingress.current);
}

FindingContactPort TransportFinding::findingContactPort(const std::string& peerId) {
    return contactPort(peerId, [] { return true; });
}

FindingContactPort TransportFinding::contactPort(const std::string& peerId, Check holderCheck,
                                                 std::optional<MeshDirectIngress> ingress) {
    auto state = std::make_shared<PortState>();
    state->owner = this;
    state->alive = m_alive;
    state->peerId = peerId;
    state->revision = findingAccessRevision(peerId);
    state->fingerprint = m_ports.verifiedFingerprint(peerId).value_or(std::string());
    state->beacon = m_ports.beacon();
    state->holderCheck = std::move(holderCheck);
    state->ingress = ingress;

    FindingContactPort port;
    port.peerId = peerId;
    port.fingerprint = state->fingerprint;
    port.ingress = ingress;
    port.handle = state;
    // The check holds the state weakly while handle and send hold it strongly, so a copied check
    // answers false once the port's handle, its send and any running send are gone.
    const std::weak_ptr<PortState> weak = state;
    port.allowed = [weak] {
        const auto held = weak.lock();
        return held && held->allowed();
    };
    const std::weak_ptr<bool> alive = m_alive;
    port.send = [this, alive, state](FindingControl control, Check current) {
        return sendGuarded(alive, this, state, std::move(control), std::move(current));
    };
    if (ingress) {
        // Entries of discarded ports are swept when a new one is added, so the list does not grow
        // with every direct control received.
        std::erase_if(m_portIngresses, [](const auto& entry) { return entry.first.expired(); });
        m_portIngresses.emplace_back(port.handle, *ingress);
    }
    return port;
}

std::optional<MeshDirectIngress> TransportFinding::portIngress(const FindingContactPort& port) const {
    // Needed before the loop: an entry whose port is gone locks to null and would otherwise match
    // a port with an empty handle.
    if (!port.handle) return std::nullopt;
    for (const auto& [handle, ingress] : m_portIngresses) {
        if (handle.lock() == port.handle) return ingress;
    }
    return std::nullopt;
}

bool TransportFinding::opensOwnIngress(const FindingContactPort& port) const {
    const std::optional<MeshDirectIngress> entry = portIngress(port);
    return entry && port.ingress && sameIngress(*entry, *port.ingress);
}

QCoro::Task<void> TransportFinding::sendGuarded(std::weak_ptr<bool> alive, TransportFinding* self,
                                                std::shared_ptr<PortState> state, FindingControl control,
                                                Check current) {
    // The function is static so that the token is tested before self is touched: a port's send may
    // be called after the transport has been destroyed.
    if (alive.expired()) throw StateError(kFindingContactRetired);
    auto sending = self->sendOnPort(std::move(state), std::move(control), std::move(current));
    co_await sending;
}

QCoro::Task<void> TransportFinding::sendOnPort(std::shared_ptr<PortState> state, FindingControl control,
                                               Check current) {
    const std::weak_ptr<bool> alive = m_alive;
    // The port's half latches and the caller's half does not: when only current answers false,
    // this send fails but the port can still be used for the next one.
    const auto valid = [state, current] { return state->allowed() && findingHolds(current); };
    // 1
    if (!valid()) throw StateError(kFindingContactRetired);
    // 2
    const std::optional<PeerProfile> profile = m_ports.publicProfile(state->peerId);
    if (!profile) throw StateError(kFindingRouteUnavailable);
    // 3
    if (control.beaconRecovery()) throw MessageAdmissionCancelled();
    // 4
    Bytes frame = findingControlFrame(control);
    const bool beaconMode = state->beacon != nullptr;
    Check beaconConsent;
    if (beaconMode) {
        beaconConsent = [this, alive, state, valid] {
            return !alive.expired() && valid() && m_ports.hasBeaconConsent(state->peerId);
        };
    }
    const Check sealConsent = beaconConsent ? beaconConsent : Check([] { return false; });
    // 5
    if (control.directOnly()) {
        // One identity is taken before the suspension and used for both sealing and sending, so a
        // change of identity in between cannot pair the frame with another sender.
        const std::shared_ptr<const MeshIdentity> identity = m_ports.meshIdentity();
        auto sealing = m_ports.seal(state->peerId, std::move(frame), identity, sealConsent);
        Bytes sealed = co_await sealing;
        // Sealing suspends, so everything checked above may have changed. The token comes first
        // because sendRoutes below needs this object.
        if (alive.expired() || !valid()) throw StateError(kFindingDirectSendRetired);
        MeshDirectOptions options;
        // The filter repeats the whole check for each link it is asked about and admits just links
        // the Bluetooth transport owns, so a port retired after sealing yields no link.
        options.linkFilter = [this, alive, valid](const std::string& linkId) -> std::optional<bool> {
            return !alive.expired() && valid() && m_ports.hasBluetooth() && m_ports.ownsPhysicalLink(linkId);
        };
        options.priority = TransmissionPriority::control;
        if (beaconMode) {
            options.current = valid;
            options.limitedMode = true;
        }
        auto sending = sendRoutes().sendMeshDirect(profile->id, std::move(sealed), kDirectLifetime, *profile, identity,
                                                   std::move(options));
        co_await sending;
        co_return;
    }
    // 7
    if (routedFindingMethod(control.method())) {
        if (beaconMode) throw MessageAdmissionCancelled();
        const std::shared_ptr<const MeshIdentity> identity = m_ports.meshIdentity();
        auto sealing = m_ports.seal(state->peerId, std::move(frame), identity, sealConsent);
        Bytes sealed = co_await sealing;
        if (alive.expired() || !valid()) throw StateError(kFindingOperationRetired);
        MeshSendOptions options;
        options.lifetime = kRoutedLifetime;
        options.recipientProfile = *profile;
        options.waitForAllLinks = false;
        options.priority = TransmissionPriority::control;
        auto sending = sendRoutes().sendMesh(profile->id, std::move(sealed), identity, std::move(options));
        co_await sending;
        co_return;
    }
    // 6
    auto sending = sendRoutes().sendTransientApplication(state->peerId, std::move(frame), valid, beaconConsent);
    co_await sending;
}

TransportSendRoutes& TransportFinding::sendRoutes() const {
    if (m_ports.sendRoutes == nullptr) throw StateError(kTransportNotInitialized);
    return *m_ports.sendRoutes;
}

// --- what finding reads of a contact ---------------------------------------------

bool TransportFinding::contactAllowed(const std::string& peerId) const {
    // Either ground suffices, but the fingerprint match is required with both: a contact with
    // beacon consent and no verified fingerprint is still refused.
    if (!m_ports.floorContactAllowed(peerId) && !m_ports.hasBeaconConsent(peerId)) return false;
    const std::optional<std::string> verified = m_ports.verifiedFingerprint(peerId);
    const std::optional<std::string> identity = m_ports.identityFingerprint(peerId);
    return verified && identity && *verified == *identity;
}

std::optional<std::string> TransportFinding::findingFingerprint(const std::string& peerId) const {
    if (!contactAllowed(peerId)) return std::nullopt;
    return m_ports.verifiedFingerprint(peerId);
}

// Unlike findingFingerprint this asks neither the floor nor beacon consent, so a contact that
// finding refuses at the moment can still have a standing fingerprint. A transport that is not
// open throws, so callers can tell it from a contact that has none.
std::optional<std::string> TransportFinding::findingStandingFingerprint(const std::string& peerId) const {
    if (!m_ports.open()) throw StateError(kFindingDirectoryUnavailable);
    const std::optional<std::string> verified = m_ports.verifiedFingerprint(peerId);
    const std::optional<std::string> identity = m_ports.identityFingerprint(peerId);
    if (!verified || !identity || *verified != *identity || m_ports.blocked(peerId)) return std::nullopt;
    if (m_ports.contactsRestricted() && !m_ports.authorizedContact(peerId)) return std::nullopt;
    return verified;
}

FindingAccessRevision TransportFinding::findingAccessRevision(const std::string& peerId) const {
    return m_ports.accessRevision(peerId);
}

// --- the receive path --------------------------------------------------------------

std::function<QCoro::Task<void>()> TransportFinding::attachFindingReceiver(FindingReceiver receiver) {
    // The slot stays taken until the old binding has drained, so a new receiver is refused while
    // receptions of the previous one still run.
    if (!m_ports.open() || m_binding) throw StateError(kFindingReceiverOwned);
    auto binding = std::make_shared<FindingReceiverBinding>(std::move(receiver));
    m_binding = binding;
    const std::weak_ptr<bool> alive = m_alive;
    return [this, alive, binding] {
        return detachBinding(alive, binding, [this](const std::shared_ptr<FindingReceiverBinding>& closed) {
            // By the time an old detach finishes, close may have emptied the slot and another
            // receiver may have taken it; the comparison leaves that one attached.
            if (m_binding == closed) m_binding.reset();
        });
    };
}

QCoro::Task<void> TransportFinding::close() {
    const std::shared_ptr<FindingReceiverBinding> binding = m_binding;
    if (!binding) co_return;
    const SharedResult<void> closing = binding->close();
    co_await closing;
    if (m_binding == binding) m_binding.reset();
}

QCoro::Task<void> TransportFinding::receiveFindingApplication(std::string peerId, Value payload,
                                                              std::shared_ptr<const MeshDirectIngress> ingress) {
    // 1, 2
    if (!contactAllowed(peerId)) co_return;
    const std::optional<FindingControl> control = FindingControl::parse(payload);
    if (!control) co_return;
    // 3
    if (control->directOnly() &&
        (!ingress || ingress->medium != MeshLinkMedium::bluetooth || !ingressHolds(*ingress))) {
        throw StateError(kDirectFindingIngressUnavailable);
    }
    // 4
    const std::shared_ptr<FindingReceiverBinding> binding = m_binding;
    if (!binding || binding->closed()) throw StateError(kFindingReceiverUnavailable);
    // 5
    const std::weak_ptr<FindingReceiverBinding> weakBinding = binding;
    std::optional<MeshDirectIngress> portIngress;
    // A control that is not direct-only gets a port without ingress even when it came over one, so
    // captureFindingSignal gives null for that port.
    if (control->directOnly()) portIngress = *ingress;
    FindingContactPort port = contactPort(
        peerId,
        [weakBinding] {
            const auto held = weakBinding.lock();
            return held && !held->closed();
        },
        portIngress);
    // 6
    if (!port.allowed()) co_return;
    auto receiving = binding->receive(std::move(port), *control);
    co_await receiving;
}

std::shared_ptr<BleFindingSignalLease> TransportFinding::captureFindingSignal(const FindingContactPort& port,
                                                                              Check authorized) {
    if (!opensOwnIngress(port) || !m_ports.ownsIngress(*port.ingress) || !findingHolds(port.allowed)) return nullptr;
    const std::optional<std::string> fingerprint = findingFingerprint(port.peerId);
    if (!fingerprint || *fingerprint != port.fingerprint || !m_ports.hasBluetooth()) return nullptr;
    const std::weak_ptr<bool> alive = m_alive;
    // The check copies the port's allowed function and not the port, so it does not keep the
    // port's state alive and fails once that state is gone.
    Check check = [this, alive, allowed = port.allowed, peerId = port.peerId, expected = port.fingerprint,
                   authorized = std::move(authorized)] {
        if (alive.expired() || !findingHolds(allowed)) return false;
        const std::optional<std::string> now = findingFingerprint(peerId);
        return now && *now == expected && findingHolds(authorized);
    };
    return m_ports.captureSignal(*port.ingress, std::move(check));
}

Bytes TransportFinding::findingControlFrame(const FindingControl& control) {
    return encodeApplicationEnvelope(ValueMap{{"type", "finding"}, {"payload", Value(control.toJson())}});
}

}  // namespace ulvox::transport
