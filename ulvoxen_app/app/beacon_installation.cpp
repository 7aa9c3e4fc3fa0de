/*
 * Connects the beacon participation and recovery logic to the finding runtime, the transport, the
 * login, the SOS sender and the discovery service through adapter objects. The services take their
 * ports by reference, so each registration's closing function captures the ports and thereby keeps
 * them alive. registerBeaconMode has to run before installBeaconFeature if the participation is
 * wanted, because the installation looks for the mode in the registry. Native finding objects
 * travel through the safety layer inside a notice or a recovery port and are unwrapped again here
 * before they reach the transport. The two hooks consult the registry on each call, so they can be
 * created before the installation has run.
 */
#include "ulvoxen_app/app/beacon_installation.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/platform/android_discovery_service.h"
#include "ulvoxen_app/safety/beacon/beacon_participation.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/safety/beacon/feature_beacon_records.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// A lease on the finding permission this device gave a contact.
class FindingLease final : public safety::BeaconPermissionLease {
public:
    // The methods dereference the lease without a check, so it must not be null; captureLease
    // tests it before wrapping.
    explicit FindingLease(std::shared_ptr<finding::FindingPermissionLease> lease) : m_lease(std::move(lease)) {}
    bool current() const override { return m_lease->current(); }
    const std::string& fingerprint() const override { return m_lease->permission().fingerprint(); }
    BeaconSosGrant grant() const override {
        // All three values are read from one permission object, so the fingerprint, revision and
        // grant in a result belong together.
        const LocalFindingPermission& permission = m_lease->permission();
        return {permission.fingerprint(), static_cast<std::int64_t>(permission.revision()), permission.grant()};
    }

private:
    std::shared_ptr<finding::FindingPermissionLease> m_lease;
};

// The native beacon notice of the finding host.
class NativeNotice final : public safety::BeaconNotice {
public:
    explicit NativeNotice(std::shared_ptr<finding::NativeFindingBeacon> native) : m_native(std::move(native)) {}
    bool current() const override { return m_native->current(); }
    QCoro::Task<void> prepare(AdmissionCheck check) override {
        // The check moves into the native beacon, which then decides when to call it. The shared
        // result stays in this coroutine's frame until it has completed, and a failure in it is
        // rethrown to the caller.
        const SharedResult<void> preparing = m_native->prepare(std::move(check));
        co_await preparing;
    }
    QCoro::Task<void> close() override {
        const SharedResult<void> closing = m_native->close();
        co_await closing;
    }
    // Lets nativeOf get back the object that the transport needs; the safety layer itself sees
    // only the BeaconNotice interface.
    const std::shared_ptr<finding::NativeFindingBeacon>& native() const { return m_native; }

private:
    std::shared_ptr<finding::NativeFindingBeacon> m_native;
};

// A dynamic_cast of a null pointer yields null, so a null notice and a notice of another class
// both answer null here. The callers hand that null on to the transport without a test of their
// own.
std::shared_ptr<finding::NativeFindingBeacon> nativeOf(const std::shared_ptr<safety::BeaconNotice>& notice) {
    const auto* held = dynamic_cast<const NativeNotice*>(notice.get());
    return held ? held->native() : nullptr;
}

// Answers null in two cases: the runtime has no permission repository, or the repository captures
// nothing for this peer. Both port classes share this function, so participation and recovery see
// the same rule.
std::shared_ptr<safety::BeaconPermissionLease> captureLease(finding::FindingRuntime& runtime, const std::string& peer) {
    finding::FindingPermissionRepository* permissions = runtime.permissions();
    if (!permissions) return nullptr;
    auto lease = permissions->capture(peer);
    if (!lease) return nullptr;
    return std::make_shared<FindingLease>(std::move(lease));
}

// Pairs the gate's address with its revision, so a decision differs when either changes: the same
// gate going from revision 4 to 5 gives a new decision, and so does another gate that also stands
// at 4. The raw pointer does not keep the gate alive. No login or no gate gives an empty optional.
std::optional<safety::BeaconAgeDecision> ageDecisionOf(const std::weak_ptr<LoginController>& login) {
    const auto controller = login.lock();
    if (!controller) return std::nullopt;
    const auto gate = controller->ageGate();
    if (!gate) return std::nullopt;
    return safety::BeaconAgeDecision{gate.get(), gate->revision.value()};
}

// Holds the runtime and the transport strongly, but the login, the SOS sender and the discovery
// service only weakly, so these ports do not prolong their lives. Each call locks the weak pointer
// anew and has to settle what a vanished service means for that call.
class ParticipationPorts final : public safety::BeaconParticipationPorts {
public:
    ParticipationPorts(std::shared_ptr<finding::FindingRuntime> runtime,
                       std::shared_ptr<transport::TransportService> transport, std::weak_ptr<LoginController> login,
                       std::weak_ptr<sos::SosSenderService> sos, std::weak_ptr<AndroidDiscoveryService> discovery)
        : m_runtime(std::move(runtime)),
          m_transport(std::move(transport)),
          m_login(std::move(login)),
          m_sos(std::move(sos)),
          m_discovery(std::move(discovery)) {}

    bool beaconOwnerEligible() override {
        // The locked pointer keeps the controller alive for the length of the call; a login that
        // is gone counts as not eligible.
        const auto login = m_login.lock();
        return login && login->beaconOwnerEligible();
    }
    bool canCommunicate() override {
        const auto login = m_login.lock();
        return login && login->canCommunicate();
    }
    std::optional<safety::BeaconAgeDecision> ageDecision() override { return ageDecisionOf(m_login); }

    bool findingAvailable() override { return m_runtime->available(); }
    std::shared_ptr<safety::BeaconPermissionLease> capturePermission(const std::string& peer) override {
        return captureLease(*m_runtime, peer);
    }
    bool permissionAllows(const std::string& peer, const std::string& fingerprint) override {
        // Without a repository nothing is allowed: the null test answers false before allows is
        // reached.
        const auto* permissions = m_runtime->permissions();
        return permissions && permissions->allows(peer, fingerprint);
    }
    std::vector<BeaconContact> grantingPermissions() override {
        std::vector<BeaconContact> contacts;
        const auto* permissions = m_runtime->permissions();
        if (!permissions) return contacts;
        for (const auto& [peer, permission] : permissions->records()) {
            // An entry can hold a null permission, hence the test before grants. Of three records,
            // one null, one not granting and one granting, the result has a single contact, with
            // the fingerprint first and the peer second.
            if (permission && permission->grants()) contacts.push_back({permission->fingerprint(), permission->peer()});
        }
        return contacts;
    }
    QCoro::Task<void> drainBeaconWork() override { co_await m_runtime->drainBeaconWork(); }
    QCoro::Task<void> refreshHost() override {
        finding::FindingNativeHost* host = m_runtime->host();
        // A missing host makes the refresh a quiet no-op, whereas reserving a notice or reading
        // the clock throws, because those two have to hand back a real result. The flag that the
        // refresh yields is dropped; only its completion or failure reaches the caller.
        if (!host) co_return;
        const SharedResult<bool> refreshing = host->refresh();
        co_await refreshing;
    }
    std::shared_ptr<safety::BeaconNotice> reserveNotice(std::string title, std::string body,
                                                        std::function<void()> withdrawn) override {
        finding::FindingNativeHost* host = m_runtime->host();
        if (!host) throw StateError("Beacon notice owner unavailable");
        // The wrapper shares ownership of the native beacon, so the reservation can later be
        // passed back to the Bluetooth calls below and be unwrapped by nativeOf.
        return std::make_shared<NativeNotice>(host->reserveBeacon(std::move(title), std::move(body), std::move(withdrawn)));
    }
    QCoro::Task<safety::BeaconClockReading> readBeaconClock() override {
        finding::FindingNativeHost* host = m_runtime->host();
        if (!host) throw StateError("Beacon clock unavailable");
        const finding::FindingBeaconClock clock = co_await host->readBeaconClock();
        // Both fields come from one native reading and are copied unchanged, so a caller never
        // gets parts of two readings mixed.
        co_return safety::BeaconClockReading{clock.boot, clock.elapsedMs};
    }

    bool authorizedContact(const std::string& peer) override { return m_transport->contactBook().isAuthorizedContact(peer); }
    bool beaconRadioCurrent() override { return m_transport->beacon().beaconRadioCurrent(); }
    QCoro::Task<void> startBeaconBluetooth(std::shared_ptr<safety::BeaconNotice> notice,
                                           ContactCheck contacts) override {
        // The transport takes the native beacon and not the notice, so the notice is unwrapped
        // first. The notice parameter is held by value and so lives in this frame until the start
        // has finished.
        co_await m_transport->startBeaconBluetooth(nativeOf(notice), std::move(contacts));
    }
    QCoro::Task<void> closeForBeaconTransition(std::shared_ptr<safety::BeaconNotice> original) override {
        const SharedResult<void> closing = m_transport->closeForBeaconTransition(nativeOf(original));
        co_await closing;
    }
    QCoro::Task<void> startTransport() override { co_await m_transport->start(); }

    void bindBeaconDelivery(std::shared_ptr<sos::BeaconSosDelivery> delivery) override {
        const auto sender = m_sos.lock();
        // Binding without a sender is an error, because the delivery would have no owner. Ending a
        // delivery, below, treats the same situation as nothing left to do and returns.
        if (!sender) throw StateError(sos::kBeaconOwnerRemains);
        sender->bindBeaconDelivery(std::move(delivery));
    }
    QCoro::Task<void> endBeaconDelivery(std::optional<std::string> eraseMode) override {
        const auto sender = m_sos.lock();
        if (!sender) co_return;
        co_await sender->endBeaconDelivery(std::move(eraseMode));
    }

    void setDiscoveryEligibility(bool eligible) override {
        const auto discovery = m_discovery.lock();
        if (!discovery) return;
        // The interface is synchronous, so the change runs as an owned task and the caller returns
        // without waiting for it. The lambda captures the locked pointer, which keeps the
        // discovery service alive even if the registry lets go of it meanwhile.
        m_tasks.start([discovery, eligible]() -> QCoro::Task<void> { co_await discovery->setEligibility(eligible); },
                      "beacon discovery eligibility");
    }
    // The platform discovery service shows no texts where it has no shell.
    void configureDiscoveryTexts() override {}
    std::pair<std::string, std::string> noticeTexts() override {
        return {"Beacon mode", "This phone is in beacon mode."};
    }

private:
    std::shared_ptr<finding::FindingRuntime> m_runtime;
    std::shared_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
    std::weak_ptr<sos::SosSenderService> m_sos;
    std::weak_ptr<AndroidDiscoveryService> m_discovery;
    // Declared last and therefore destroyed first, while the pointers above are still valid.
    TaskOwner m_tasks{"Beacon participation ports closed"};
};

class ExitPath final : public safety::BeaconExitPath {
public:
    explicit ExitPath(transport::FindingBeaconPath path) : m_path(std::move(path)) {}
    // The path's callbacks are std::function objects that may be empty, and calling an empty one
    // throws. An absent callback therefore counts as a path that is no longer current.
    bool current() override { return m_path.current && m_path.current(); }
    bool acceptsIngress(const safety::BeaconRecoveryPort& port) override {
        // The static_cast is not checked at run time; it relies on recoveryPort having stored a
        // FindingContactPort in this field. A port without a native object is refused here with
        // false, while nativePort throws for it.
        const auto* native = static_cast<const transport::FindingContactPort*>(port.native.get());
        return native && m_path.acceptsIngress && m_path.acceptsIngress(*native);
    }
    QCoro::Task<void> send(FindingControl control, std::function<bool()> check) override {
        co_await m_path.send(std::move(control), std::move(check));
    }

private:
    transport::FindingBeaconPath m_path;
};

// The answer refers to the object owned by port.native, so the recovery port must stay alive while
// the reference is used. An empty native pointer cancels the operation with
// FeatureAdmissionCancelled.
const transport::FindingContactPort& nativePort(const safety::BeaconRecoveryPort& port) {
    if (!port.native) throw FeatureAdmissionCancelled();
    return *static_cast<const transport::FindingContactPort*>(port.native.get());
}

// Serves the recovery, which is installed with or without a beacon mode. It follows the same
// ownership rule as the participation's ports: runtime and transport strong, login weak.
class RecoveryPorts final : public safety::BeaconRecoveryPorts {
public:
    RecoveryPorts(std::shared_ptr<finding::FindingRuntime> runtime,
                  std::shared_ptr<transport::TransportService> transport, std::weak_ptr<LoginController> login)
        : m_runtime(std::move(runtime)), m_transport(std::move(transport)), m_login(std::move(login)) {}

    std::shared_ptr<safety::BeaconExitPath> path(const safety::BeaconRecoveryPort& port,
                                                 const std::optional<safety::BeaconRecoveryPort>& incoming) override {
        // Stays empty when no incoming port was given, which tells the transport that there is
        // none to take into account. Otherwise it holds a copy of the native port.
        std::optional<transport::FindingContactPort> through;
        if (incoming) through = nativePort(*incoming);
        auto found = m_transport->beacon().findingBeaconPath(nativePort(port), through);
        // No path is an ordinary answer and becomes null, so callers must test the result before
        // they use it.
        if (!found) return nullptr;
        return std::make_shared<ExitPath>(std::move(*found));
    }
    QCoro::Task<safety::BeaconExitAcknowledgement> prepareExitAck(safety::BeaconRecoveryPort port, FindingControl ack,
                                                                  std::function<bool()> check,
                                                                  ProtocolTime deadline) override {
        // The port parameter is taken by value and lives in this coroutine's frame, so the
        // reference from nativePort stays valid across the wait.
        transport::FindingBeaconExitAck prepared = co_await m_transport->beacon().prepareFindingBeaconExitAck(
            nativePort(port), std::move(ack), std::move(check), deadline);
        co_return safety::BeaconExitAcknowledgement{std::move(prepared.current), std::move(prepared.deliver)};
    }
    ProtocolTime now() override { return m_transport->now(); }
    // The qualified name is needed: inside this class a plain newToken would find this very method
    // and recurse without end.
    std::string newToken() override { return ulvox::newToken(); }
    std::shared_ptr<safety::BeaconPermissionLease> capturePermission(const std::string& peer) override {
        return captureLease(*m_runtime, peer);
    }
    bool beaconOwnerEligible() override {
        const auto login = m_login.lock();
        return login && login->beaconOwnerEligible();
    }
    std::optional<safety::BeaconAgeDecision> ageDecision() override { return ageDecisionOf(m_login); }

private:
    std::shared_ptr<finding::FindingRuntime> m_runtime;
    std::shared_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
};

// Copies the transport's port into shared storage, so the result may outlive the reference passed
// in. The peer and fingerprint are repeated as plain fields, which lets the recovery read them
// without knowing the native type.
safety::BeaconRecoveryPort recoveryPort(const transport::FindingContactPort& port) {
    return {port.peerId, port.fingerprint, std::make_shared<const transport::FindingContactPort>(port)};
}

}  // namespace

std::shared_ptr<safety::BeaconMode> registerBeaconMode(AppServices& services, DatabaseService& database,
                                                      std::string owner, std::function<bool()> live) {
    auto records = std::make_shared<safety::FeatureBeaconRecords>(FeatureStore(database));
    // The mode is built on a reference to the records, so the records object has to outlive its
    // use by the mode. That is why the shared pointer is captured in the registration below.
    auto mode = std::make_shared<safety::BeaconMode>(*records, std::move(owner), std::move(live));
    services.registerService<BeaconMode>(mode);
    // The records live as long as the mode's registration.
    services.registerService<safety::BeaconMode>(mode, [records](safety::BeaconMode&) {});
    return mode;
}

void installBeaconFeature(AppServices& services, std::shared_ptr<finding::FindingRuntime> runtime,
                          TimerFactory& timers) {
    // A null runtime is the normal case without native finding: nothing is registered, and missing
    // services are not reported either, since that check comes only afterwards.
    if (!runtime) return;
    if (!services.contains<transport::TransportService>() || !services.contains<LoginController>()) {
        throw StateError("Beacon installation without its services");
    }
    auto transportService = services.read<transport::TransportService>();
    const std::weak_ptr<LoginController> login = services.read<LoginController>();
    // Stays null when no beacon mode is registered, and is passed on as such, so the recovery must
    // work without a participation.
    safety::BeaconParticipation* participation = nullptr;
    if (services.contains<safety::BeaconMode>()) {
        std::weak_ptr<sos::SosSenderService> sender;
        if (services.contains<SosSenderService>()) {
            // The registry key is the SosSenderService of the outer namespace, while the ports
            // need the class in sos. If the registered object is of another class the cast gives
            // null and the sender stays empty, exactly as if none were registered.
            sender = std::dynamic_pointer_cast<sos::SosSenderService>(services.read<SosSenderService>());
        }
        std::weak_ptr<AndroidDiscoveryService> discovery;
        if (services.contains<AndroidDiscoveryService>()) discovery = services.read<AndroidDiscoveryService>();
        auto ports = std::make_shared<ParticipationPorts>(runtime, transportService, login, sender, discovery);
        auto made = std::make_shared<safety::BeaconParticipation>(*services.read<safety::BeaconMode>(), *ports);
        // The closing function does nothing when called; its purpose is the capture, which holds
        // the ports for as long as the registry keeps the function.
        services.registerService<safety::BeaconParticipation>(made, [ports](safety::BeaconParticipation&) {});
        // A borrowed pointer for the recovery; the registry owns the participation. The recovery
        // is registered later, and since the registry closes newest first, it closes before the
        // object it points to.
        participation = made.get();
    }
    auto ports = std::make_shared<RecoveryPorts>(runtime, transportService, login);
    auto recovery = std::make_shared<safety::BeaconRecovery>(*ports, timers, participation);
    services.registerService<safety::BeaconRecovery>(recovery, [ports](safety::BeaconRecovery&) {});
}

std::function<QCoro::Task<void>(transport::FindingContactPort port, FindingControl control)> beaconExitHook(
    AppServices& services) {
    // The registry is captured by reference, so it must outlive the returned function.
    return [&services](transport::FindingContactPort port, FindingControl control) -> QCoro::Task<void> {
        // A control that arrives before the recovery is installed is dropped without an error.
        if (!services.contains<safety::BeaconRecovery>()) co_return;
        // Holding the shared pointer keeps the recovery alive across the wait, even if the
        // registry releases it in the meantime.
        const auto recovery = services.read<safety::BeaconRecovery>();
        co_await recovery->receive(recoveryPort(port), std::move(control));
    };
}

std::function<std::optional<std::string>(const transport::FindingContactPort& port)> beaconNameHook(
    AppServices& services) {
    return [&services](const transport::FindingContactPort& port) -> std::optional<std::string> {
        if (!services.contains<safety::BeaconParticipation>()) return std::nullopt;
        // Evaluated afresh for each request, and an absent callback counts as not allowed. The
        // participation is asked in both cases and decides itself what a false flag means for the
        // name.
        const bool allowed = port.allowed && port.allowed();
        return services.read<safety::BeaconParticipation>()->nameFor(port.peerId, port.fingerprint, allowed);
    };
}

}  // namespace ulvox
