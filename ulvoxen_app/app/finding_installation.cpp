/*
 * Builds the finding runtime over the transport, login, database and platform channels, and gives
 * the screens small adapters through which they reach it. installFindingFeature gathers the
 * runtime's inputs, ties the runtime to the ports it reads, then enters it in the service registry
 * and in the transport's features. The entry checks and most adapters look services up in that
 * registry at the time of each call, so a missing service gives a refusal, an empty answer or an
 * error instead of a stale pointer. registerFindingEntryChecks registers those adapters and does
 * not need the runtime to exist yet.
 */
#include "ulvoxen_app/app/finding_installation.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/finding/search/finding_search_platform.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"
#include "ulvoxen_app/app/finding_sos_sender.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery.h"
#include "ulvoxen_app/safety/beacon/beacon_recovery_ports.h"
#include "ulvoxen_app/screens/finding/beacon_owner_exit_controller.h"
#include "ulvoxen_app/finding/lost/finding_lost_ports.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/bubbles/sos_end.h"
#include "ulvoxen_app/screens/finding/finding_lost_controller.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// The searched side's Bluetooth role for a seeker.
class TargetRole final : public finding::FindingSeekerRadio {
public:
    // The lease is shared with this object, and close() ends the role explicitly without waiting
    // for the last reference to go.
    explicit TargetRole(std::shared_ptr<BleFindingRoleLease> lease) : m_lease(std::move(lease)) {}
    void close() override { m_lease->close(); }

private:
    std::shared_ptr<BleFindingRoleLease> m_lease;
};

// What the runtime reads of the transport service and the login.
class TransportFindingRuntimePorts final : public finding::FindingRuntimePorts {
public:
    // The directory and the seeker ports are initialised from m_transport, so m_transport must
    // stay declared ahead of them. `timers` is kept by reference and must outlive this object.
    TransportFindingRuntimePorts(std::shared_ptr<transport::TransportService> transport,
                                 std::weak_ptr<LoginController> login, TimerFactory& timers,
                                 std::function<bool()> profileCurrent)
        : m_transport(std::move(transport)),
          m_login(std::move(login)),
          m_timers(timers),
          m_directory(m_transport->finding()),
          m_seeker(m_transport->finding(), m_transport->findingPresence(), std::move(profileCurrent)) {}

    bool transportOpen() override { return !m_transport->closed(); }
    // The identity is asked for on each call and may be absent, which is passed on as nullopt.
    std::optional<std::string> meshIdentityId() override {
        const auto identity = m_transport->identity();
        if (!identity) return std::nullopt;
        return identity->id();
    }
    finding::FindingContactDirectory& directory() override { return m_directory; }
    std::optional<std::string> findingFingerprint(const std::string& peer) override {
        return m_transport->finding().findingFingerprint(peer);
    }
    finding::FindingContactPort contactPort(const std::string& peer) override {
        return m_transport->finding().findingContactPort(peer);
    }
    std::function<QCoro::Task<void>()> attachReceiver(transport::FindingReceiver receiver) override {
        return m_transport->finding().attachFindingReceiver(std::move(receiver));
    }
    bool beaconFencesOrdinary() override { return m_transport->beacon().beaconFencesOrdinary(); }
    // A login that has gone counts as a refusal, while a login with no beacon mode counts as
    // permission. With a beacon mode present, that mode's allowsOrdinary() decides.
    bool ordinaryUse() override {
        const auto login = m_login.lock();
        if (!login) return false;
        const auto mode = login->beaconMode();
        return !mode || mode->allowsOrdinary();
    }
    bool beaconRadioCurrent() override { return m_transport->beacon().beaconRadioCurrent(); }
    // Both conditions must hold: a UI that is attached but in the background does not count as
    // present.
    bool uiPresent() override { return m_transport->hasUi() && m_transport->directLinks().uiForeground; }
    void refreshPresence() override { m_transport->findingPresence().refreshFindingPresence(); }
    ProtocolTime now() override { return m_transport->now(); }
    TimerFactory& timers() override { return m_timers; }
    finding::FindingSeekerPorts& seekerPorts() override { return m_seeker; }
    // A refused lease becomes a null radio, so the caller has to test the result before using it.
    std::shared_ptr<finding::FindingSeekerRadio> openTargetRole(const finding::FindingContactPort& port,
                                                                std::function<bool()> held) override {
        auto lease = m_transport->findingPresence().openFindingRole(port, false, std::move(held));
        if (!lease) return nullptr;
        return std::make_shared<TargetRole>(std::move(lease));
    }
    std::shared_ptr<transport::FindingPresenceLease> openFindingPresence(std::function<bool()> check) override {
        return m_transport->findingPresence().openFindingPresence(std::move(check));
    }
    // Falls back to the identifier both for an unknown peer and for a known one with an empty
    // name, so the result is empty only when `peer` itself is.
    std::string contactName(const std::string& peer) override {
        for (const PeerProfile& profile : m_transport->contactBook().knownContacts()) {
            if (profile.id == peer && !profile.name.empty()) return profile.name;
        }
        return peer;
    }
    std::string localDeviceId() override { return m_transport->groupEntries().localGroupMemberId(); }
    // An untyped address that tells one transport instance from another without giving access to
    // it.
    const void* transportIdentity() override { return m_transport.get(); }

private:
    // A strong reference: as long as the runtime's ports exist, the transport does too. The login
    // next to it is weak, so these ports do not prolong its life.
    std::shared_ptr<transport::TransportService> m_transport;
    std::weak_ptr<LoginController> m_login;
    TimerFactory& m_timers;
    finding::TransportFindingDirectory m_directory;
    finding::TransportSeekerPorts m_seeker;
};

// The runtime together with the ports it reads, in one object that goes as
// soon as the last owner of the runtime does. The transport's own feature
// entry keeps a weak reference to the runtime; ports held by a deleter would
// live as long as that weak reference (a deleter goes with the control block,
// not with the object), and with them the transport, which holds the entry.
class InstalledFindingRuntime {
public:
    // Relies on the declaration order of the members: m_ports has taken over the pointer before
    // *m_ports is read to build the runtime.
    InstalledFindingRuntime(std::unique_ptr<TransportFindingRuntimePorts> ports, finding::FindingRuntimeInputs inputs)
        : m_ports(std::move(ports)), m_runtime(withPorts(std::move(inputs), *m_ports)) {}

    finding::FindingRuntime& runtime() { return m_runtime; }

private:
    static finding::FindingRuntimeInputs withPorts(finding::FindingRuntimeInputs inputs,
                                                   finding::FindingRuntimePorts& ports) {
        // Replaces whatever `ports` held in the caller's inputs, so the caller can leave that
        // field unset.
        inputs.ports = &ports;
        return inputs;
    }

    // Declared first: the runtime goes before the ports it reads.
    std::unique_ptr<TransportFindingRuntimePorts> m_ports;
    finding::FindingRuntime m_runtime;
};

// The finding feature in the transport's registration: the runtime takes
// the "finding" maps through the transport's one finding receiver, so the
// feature owns no wire type of its own; its close step closes the runtime.
class FindingTransportFeature final : public transport::TransportFeature {
public:
    // The transport owns this feature and the runtime's ports own the transport, so a strong
    // reference here would close a cycle and none of them would be released.
    explicit FindingTransportFeature(std::weak_ptr<finding::FindingRuntime> runtime) : m_runtime(std::move(runtime)) {}

    transport::FeatureRegistration registration() override { return {"finding", {}}; }
    QCoro::Task<void> close() override {
        // The locked pointer stays in the coroutine's frame, which keeps the runtime alive until
        // its closing has finished. If the runtime is already gone there is nothing left to close.
        if (const auto runtime = m_runtime.lock()) {
            const SharedResult<void> closing = runtime->close();
            co_await closing;
        }
    }

private:
    std::weak_ptr<finding::FindingRuntime> m_runtime;
};

// Turns a missing registration into null, so that callers test a pointer and do not read a service
// that is not there.
std::shared_ptr<finding::FindingRuntime> registeredRuntime(AppServices& services) {
    if (!services.contains<finding::FindingRuntime>()) return nullptr;
    return services.read<finding::FindingRuntime>();
}

// Without a login the answer is no, the same as for a login that may not communicate.
bool loginMayCommunicate(AppServices& services) {
    if (!services.contains<LoginController>()) return false;
    return services.read<LoginController>()->canCommunicate();
}

}  // namespace

// Returns null where the platform lacks support, and throws StateError where it is supported but a
// required service or input is missing. These errors come before the first registration, so such a
// failure leaves neither the registry nor the transport's features changed.
std::shared_ptr<finding::FindingRuntime> installFindingFeature(AppServices& services,
                                                               FindingInstallation installation) {
    // Native finding stays off where the shell does not answer the finding
    // channel: nothing is registered, and every entry check answers false.
    if (!installation.platformSupported) return nullptr;
    if (!services.contains<transport::TransportService>() || !services.contains<DatabaseService>() ||
        !services.contains<LoginController>() || !installation.timers || !installation.ownership ||
        !installation.channels) {
        throw StateError("Finding installation without its services");
    }
    auto transportService = services.read<transport::TransportService>();
    // The identity's id becomes the runtime's account below, so installation has to wait until the
    // transport has one.
    const auto identity = transportService->identity();
    if (!identity) throw StateError("Finding installation without a mesh identity");
    // Held weakly because the lambda below is stored in both the ports and the runtime's inputs,
    // and a strong reference there would keep the login alive for as long as the runtime.
    const std::weak_ptr<LoginController> login = services.read<LoginController>();
    // Turns false as soon as the login is closed or released, and it is evaluated afresh on each
    // call. For example, a login that is closed but still referenced elsewhere already makes the
    // profile no longer current.
    auto profileCurrent = [login] {
        const auto current = login.lock();
        return current && !current->isClosed();
    };
    // profileCurrent is copied here, not moved, since the inputs below need it as well.
    auto ports = std::make_unique<TransportFindingRuntimePorts>(transportService, login, *installation.timers,
                                                                profileCurrent);
    PlatformChannels* channels = installation.channels;
    if (!channels) throw StateError("Finding installation without platform channels");

    finding::FindingRuntimeInputs inputs;
    // A plain pointer that does not keep the database alive; the database service must outlive the
    // runtime.
    inputs.database = services.read<DatabaseService>().get();
    inputs.account = identity->id();
    inputs.profileCurrent = profileCurrent;
    // Moved out of the installation, so the check for a missing ownership has to stay above this
    // point.
    inputs.ownership = std::move(installation.ownership);
    // The runtime calls this when it wants its native host. The channels are captured as a bare
    // pointer and must remain valid for as long as the factory can be called.
    inputs.makeHost = [channels](std::string account, finding::FindingErrorSink report,
                                 std::shared_ptr<StorageOwnership> owner) {
        finding::FindingNativeHost::Options options;
        // Can be set outright, because an unsupported platform has already left the function at
        // the top.
        options.platformSupported = true;
        return finding::FindingNativeHost::create(*channels, std::move(account), std::move(report),
                                                  std::move(owner), options);
    };
    // The ring work is ignored, so the notice has the same wording for each ring and does not name
    // the contact. The search and very-near texts below do the same.
    inputs.ringPresentation = [](const finding::FindingRingWork&) {
        return finding::FindingPresentation{"Ulvoxen", "A contact is ringing this device", "Stop", "Revoke", false};
    };
    inputs.searchPresentation = [](const finding::FindingSearchWork&) {
        return finding::FindingPresentation{"Ulvoxen", "A contact is looking for this device", "Stop", "Revoke",
                                            false};
    };
    inputs.lostPresentation = [] {
        return finding::FindingLostPresentation{"Ulvoxen", "This device is in lost mode", "Stop", false};
    };
    inputs.preciseBody = [](const finding::FindingSearchWork&) {
        return std::optional<std::string>("A contact is very near");
    };
    // Rethrows the stored exception to reach its message, so `error` must hold one. A
    // std::runtime_error("disk full") is reported as "Finding: disk full", and something not
    // derived from std::exception as "Finding: unknown error". Without a warn function the error
    // is dropped.
    inputs.errorSink = [warn = installation.warn](std::exception_ptr error) {
        if (!warn) return;
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            warn(std::string("Finding: ") + e.what());
        } catch (...) {
            warn("Finding: unknown error");
        }
    };
    inputs.beaconExit = std::move(installation.beaconExit);
    inputs.beaconName = std::move(installation.beaconName);

    auto installed = std::make_shared<InstalledFindingRuntime>(std::move(ports), std::move(inputs));
    // The aliasing constructor: the pointer leads to the inner runtime, but the ownership counted
    // is that of the whole InstalledFindingRuntime. The ports thus live exactly as long as someone
    // holds the runtime, and weak references made from it expire at the same moment.
    std::shared_ptr<finding::FindingRuntime> shared(installed, &installed->runtime());
    services.registerService<finding::FindingRuntime>(shared);
    // The feature receives the shared pointer as a weak one. The lasting strong references are the
    // registry's and the one returned to the caller.
    transportService->features().add(std::make_unique<FindingTransportFeature>(shared));
    return shared;
}

// The base check that the lost and search checks build on. An exception from any of the questions
// counts as unavailable, so a screen can call this without handling errors.
bool findingAccessEntryAvailable(AppServices& services) {
    try {
        const auto runtime = registeredRuntime(services);
        return runtime && !runtime->closed() && runtime->profileCurrent() && runtime->platformSupported();
    } catch (...) {
        return false;
    }
}

bool findingLostEntryAvailable(AppServices& services) {
    try {
        if (!findingAccessEntryAvailable(services) || !loginMayCommunicate(services)) return false;
        // The pointer needs no null test, as the access check above has just found a runtime in
        // the same registry.
        return registeredRuntime(services)->canPrepareLost();
    } catch (...) {
        return false;
    }
}

// Adds conditions about the contact to the general ones: the peer needs a verified identity and
// conversation consent as well. A contact that is verified but has not consented gets false before
// the runtime is asked anything.
bool findingSearchEntryAvailable(AppServices& services, const std::string& peer) {
    try {
        if (!findingAccessEntryAvailable(services) || !loginMayCommunicate(services)) return false;
        if (!services.contains<ContactBook>()) return false;
        const auto book = services.read<ContactBook>();
        if (!book->hasVerifiedIdentity(peer) || !book->hasConversationConsent(peer)) return false;
        const auto runtime = registeredRuntime(services);
        // The order matters: host() can be null, so it is tested before canPrepareSearch() is
        // called through it.
        return runtime->available() && runtime->host() && runtime->host()->canPrepareSearch();
    } catch (...) {
        return false;
    }
}

namespace {

// Holds no state; the registry comes with each call, so one instance can be registered before any
// finding runtime exists.
class InstalledFindingEntries final : public FindingEntryChecks {
public:
    bool accessAvailable(AppServices& services) override { return findingAccessEntryAvailable(services); }
    bool lostAvailable(AppServices& services) override { return findingLostEntryAvailable(services); }
    bool searchAvailable(AppServices& services, const std::string& peer) override {
        return findingSearchEntryAvailable(services, peer);
    }
};

// The names the beacon set-up shows, as the transport's contact book holds
// them; a contact without a name goes by its identifier.
class TransportContactNames final : public FindingContactNames {
public:
    // Weak, so the registered names do not keep the transport alive. Once it has gone, the list is
    // empty.
    explicit TransportContactNames(std::weak_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}
    std::vector<std::pair<std::string, QString>> knownContacts() override {
        std::vector<std::pair<std::string, QString>> names;
        const auto transport = m_transport.lock();
        if (!transport) return names;
        for (const PeerProfile& profile : transport->contactBook().knownContacts()) {
            names.emplace_back(profile.id, QString::fromStdString(profile.name.empty() ? profile.id : profile.name));
        }
        return names;
    }

private:
    std::weak_ptr<transport::TransportService> m_transport;
};

// The notification controller as the finding screens ask it: read from
// the registry when asked, so that it may come after the screens' checks.
class ControllerFindingNotifications final : public FindingNotifications {
public:
    // Keeps a reference to the registry, as the Graph adapters below do, so the registry must
    // outlive these objects.
    explicit ControllerFindingNotifications(AppServices& services) : m_services(services) {}
    QCoro::Task<void> ready() override {
        // The controller is held for the length of the await. With none registered the task
        // completes at once, so finishing does not prove that notifications exist.
        if (const auto controller = notifications()) co_await controller->ready();
    }
    // Decided when the program is built, not at run time: true for Android, iOS and macOS, false
    // for other targets.
    bool asksUser() override {
#if defined(Q_OS_ANDROID) || defined(Q_OS_IOS) || defined(Q_OS_MACOS)
        return true;
#else
        return false;
#endif
    }
    QCoro::Task<bool> prepare(std::function<bool()> allowed) override {
        const auto controller = notifications();
        // No controller means notifications cannot be prepared, and `allowed` is then never
        // called.
        if (!controller) co_return false;
        co_return co_await controller->prepareFindingNotifications(std::move(allowed));
    }

private:
    std::shared_ptr<NotificationController> notifications() {
        return m_services.contains<NotificationController>() ? m_services.read<NotificationController>() : nullptr;
    }
    AppServices& m_services;
};

// The lost alert's SOS side over the safety services, read from the
// registry when asked. This shell has no location service: the alert goes
// without a point.
class GraphFindingLostServices final : public FindingLostServices {
public:
    explicit GraphFindingLostServices(AppServices& services) : m_services(services) {}
    // Each call makes a new sender, and null is returned unless all three services are registered.
    // The sender shares the SOS service but receives the transport and the database as plain
    // pointers, so it must not be used after those two are gone.
    std::shared_ptr<finding::FindingLostSender> sender() override {
        if (!m_services.contains<sos::SosSenderService>() || !m_services.contains<transport::TransportService>() ||
            !m_services.contains<DatabaseService>())
            return nullptr;
        return std::make_shared<FindingSosSender>(m_services.read<sos::SosSenderService>(),
                                                  m_services.read<transport::TransportService>().get(),
                                                  m_services.read<DatabaseService>().get());
    }
    QCoro::Task<void> senderReady() override {
        if (!m_services.contains<sos::SosSenderService>()) co_return;
        const auto sender = m_services.read<sos::SosSenderService>();
        co_await sender->ready();
    }
    // The caller gets a borrowed pointer that it must not delete, or null while no message
    // repository is registered.
    MessageHistoryGuards* guards() override {
        return m_services.contains<MessageRepository>() ? &m_services.read<MessageRepository>()->historyGuards()
                                                        : nullptr;
    }
    std::shared_ptr<finding::AuthorizedLocationSource> location() override {
        return std::make_shared<finding::UnavailableLocationSource>();
    }
    // Returns a copy of the first batch with this id, so later changes to the batch do not show in
    // it. An unknown id and a missing SOS service both give nullopt.
    std::optional<SosBatch> batch(const std::string& id) override {
        if (!m_services.contains<sos::SosSenderService>()) return std::nullopt;
        for (const SosBatch& one : m_services.read<sos::SosSenderService>()->batches())
            if (one.id == id) return one;
        return std::nullopt;
    }
    // The returned function ends the watch; merely dropping it leaves `changed` connected until
    // the sender is destroyed. Without a sender nothing is watched, and one registered later is
    // not picked up, but the returned function can still be called. It captures the connection and
    // not the sender, so it does not extend the sender's life.
    std::function<void()> watchBatches(std::function<void()> changed) override {
        if (!m_services.contains<sos::SosSenderService>()) return [] {};
        const auto sender = m_services.read<sos::SosSenderService>();
        const auto connection = QObject::connect(sender.get(), &AppLifecycle::changed, std::move(changed));
        return [connection] { QObject::disconnect(connection); };
    }
    QCoro::Task<void> showSosEnd(std::string batchId, std::function<bool()> shown) override {
        if (!m_services.contains<AppUi>()) co_return;
        const auto ui = m_services.read<AppUi>();
        // The ending service is optional and passed on as a plain pointer, possibly null. The
        // local shared pointer keeps it alive until the await is over.
        const auto ending = m_services.contains<SosBatchEnding>() ? m_services.read<SosBatchEnding>() : nullptr;
        co_await ulvox::showSosEnd(*ui, graphTexts(m_services), ending.get(), std::move(batchId),
                                   AuthorUpdateStatus::resolved, std::move(shown));
    }
    // Unlike the queries above, a missing sender is an error here: the user's closing of a batch
    // must not appear to have succeeded. The exception reaches the caller when the task is
    // awaited.
    QCoro::Task<void> closeBatch(std::string batchId, AuthorUpdateStatus status, std::string text,
                                 std::function<bool()> canAdmit) override {
        if (!m_services.contains<sos::SosSenderService>()) throw StateError("SOS sender unavailable");
        const auto sender = m_services.read<sos::SosSenderService>();
        co_await sender->closeBatch(std::move(batchId), status, std::move(text), std::move(canAdmit));
    }

private:
    AppServices& m_services;
};

// The owner's side of a beacon's exit: the runtime's check of the beacon's
// answer and the recovery's exchange, read from the registry when asked.
class GraphBeaconOwnerExit final : public BeaconOwnerExitPorts {
public:
    explicit GraphBeaconOwnerExit(AppServices& services) : m_services(services) {}
    // Without a runtime there is nothing to check the answer against, so the exit is refused.
    bool allows(const transport::FindingContactPort& port, const FindingControl& answer) override {
        if (!m_services.contains<finding::FindingRuntime>()) return false;
        return m_services.read<finding::FindingRuntime>()->canRecoverBeacon(port, answer);
    }
    QCoro::Task<safety::BeaconExitResult> request(transport::FindingContactPort port, FindingControl answer,
                                                  std::function<bool()> current) override {
        // Reported as unknown, since no exchange took place that could have given a result.
        if (!m_services.contains<safety::BeaconRecovery>()) co_return safety::BeaconExitResult::unknown;
        const auto recovery = m_services.read<safety::BeaconRecovery>();
        // The recovery gets the peer and fingerprint as fields of their own, together with a
        // shared immutable copy of the full port, which does not depend on this coroutine's
        // parameter.
        safety::BeaconRecoveryPort recoveryPort{port.peerId, port.fingerprint,
                                                std::make_shared<const transport::FindingContactPort>(port)};
        co_return co_await recovery->request(std::move(recoveryPort), std::move(answer), std::move(current));
    }

private:
    AppServices& m_services;
};

// The application lock's confirmation of the user for an action.
class LockIdentityConfirmation final : public ActionIdentityConfirmation {
public:
    explicit LockIdentityConfirmation(std::weak_ptr<ApplicationLock> lock) : m_lock(std::move(lock)) {}
    // Has three outcomes: nullopt when the lock is gone, otherwise the lock's own answer, passed
    // on as it stands.
    QCoro::Task<std::optional<bool>> available() override {
        const auto lock = m_lock.lock();
        if (!lock) co_return std::nullopt;
        co_return co_await lock->actionAuthenticationAvailable();
    }
    // A lock that has gone counts as not confirmed, so the action cannot pass for lack of a lock.
    // Otherwise the locked pointer keeps the lock alive until the confirmation has ended.
    QCoro::Task<bool> confirm(QString reason, std::function<bool()> admission) override {
        const auto lock = m_lock.lock();
        if (!lock) co_return false;
        const SharedResult<bool> confirming = lock->confirmAction(std::move(reason), std::move(admission));
        co_return co_await confirming;
    }

private:
    std::weak_ptr<ApplicationLock> m_lock;
};

}  // namespace

// Call this after the application lock and the transport have been registered: their two adapters
// are made only if the service is present now. The others look up their services later, so those
// may be registered in any order.
void registerFindingEntryChecks(AppServices& services) {
    services.registerService<BeaconOwnerExitPorts>(std::make_shared<GraphBeaconOwnerExit>(services));
    // Without a lock no confirmation service is registered at all, so users of it must check that
    // it is there.
    if (services.contains<ApplicationLock>())
        services.registerService<ActionIdentityConfirmation>(
            std::make_shared<LockIdentityConfirmation>(services.read<ApplicationLock>()));
    services.registerService<FindingLostServices>(std::make_shared<GraphFindingLostServices>(services));
    services.registerService<FindingEntryChecks>(std::make_shared<InstalledFindingEntries>());
    services.registerService<FindingNotifications>(std::make_shared<ControllerFindingNotifications>(services));
    // The adapter turns this shared pointer into a weak one, so registering the names adds no
    // lasting owner of the transport.
    if (services.contains<transport::TransportService>())
        services.registerService<FindingContactNames>(
            std::make_shared<TransportContactNames>(services.read<transport::TransportService>()));
}

}  // namespace ulvox
