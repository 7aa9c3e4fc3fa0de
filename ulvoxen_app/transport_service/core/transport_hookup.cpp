/*
 * Turns changes elsewhere in the application into transport work. install() attaches lambdas to
 * property cells, a discovery subscription and Qt signals; they raise revisions, call hooks or
 * start coroutines, all through the shared TransportLifeContext. Eligibility and route work is
 * queued on two separate chains, while profile announcements and file access revocations run in
 * the lifecycle's tasks, and exceptions in these coroutines end as warnings. The lambdas capture
 * this, so the subscriptions must be gone before the object is; the cancel methods see to that and
 * can be called repeatedly.
 */
#include "ulvoxen_app/transport_service/core/transport_hookup.h"
#include "ulvoxen_app/transport_service/core/transport_area_life.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QObject>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"
#include "ulvoxen_app/transport_service/core/transport_shutdown.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox::transport {

TransportHookup::TransportHookup(TransportLifeContext& context) : m_context(context) {}

// Only the subscriptions held as callables need a step here. The property notifiers unregister
// themselves when their owning members are destroyed. After an earlier teardown the callables are
// already empty and these calls do nothing.
TransportHookup::~TransportHookup() {
    cancelDiscoveryChanges();
    cancelLanSessions();
    cancelMeshChanges();
}

// The notifier returned by addNotifier is the registration itself: dropping it would end the
// observation at once, so it is moved to the heap and kept in m_observers. The reaction isn't
// called for the value the cell holds now, only for later changes.
template <typename Cell, typename Reaction>
void TransportHookup::observe(Cell& cell, Reaction reaction) {
    m_observers.push_back(std::make_unique<QPropertyNotifier>(cell.addNotifier(std::move(reaction))));
}

void TransportHookup::install() {
    if (m_installed) return;
    // Set before the first subscription, so a repeated call can't register the reactions twice.
    // The teardown methods leave it set, which makes installation a one-time step per object.
    m_installed = true;
    const auto& dependencies = m_context.dependencies;
    LoginController& login = *dependencies.login;
    // 1
    if (dependencies.discovery) {
        m_discoveryChanges = dependencies.discovery->subscribe([this] { radioStateChanged(); });
    }
    // 2
    observe(login.discoverable, [this] { ++m_context.lifecycle.visibilityRevision; });
    // 3
    if (dependencies.contactAccess)
        observe(dependencies.contactAccess->restricted, [this] { contactRestrictionChanged(); });
    // 4
    QBindable<bool> allowed = login.communicationAllowed();
    observe(allowed, [this] { communicationPermissionChanged(); });
    // 5
    observe(login.discoverable, [this, &login] {
        // Only switching discoverability off withdraws anything. std::nullopt names no particular
        // peer, whereas hiddenContentChanged and blockedPeersChanged pass one id at a time.
        if (!login.discoverable.value()) m_context.hooks.withdrawIntroductions(std::nullopt);
    });
    // 6
    QBindable<bool> persisted = m_context.identity.bindableIdentityPersisted();
    observe(persisted, [this] {
        if (!m_context.identity.identityPersisted()) m_context.hooks.withdrawIntroductions(std::nullopt);
    });
    // 7
    if (dependencies.communityPolicy) {
        observe(dependencies.communityPolicy->hiddenContent, [this] { hiddenContentChanged(); });
    }
    // 8: age and age sharing are not announced.
    observe(login.username, [this] { ownProfileChanged(); });
    observe(login.gender, [this] { ownProfileChanged(); });
    observe(login.discoverable, [this] { ownProfileChanged(); });
    observe(login.shareGender, [this] { ownProfileChanged(); });
    // 9
    if (LanTransport* lan = m_context.lan()) {
        const auto connection =
            QObject::connect(lan, &LanTransport::sessionOpened, lan,
                             [this](QPointer<SecureSession> session) { m_context.hooks.attach(session); });
        // The callable keeps the connection handle instead of the LAN pointer. Disconnecting
        // through a handle whose sender is already gone has no effect, so the teardown does not
        // depend on the transport still existing.
        m_lanSessions = [connection] { QObject::disconnect(connection); };
    }
    // 10
    if (MeshRouter* mesh = m_context.mesh()) {
        // Has to exist before the router's signal is connected, because routesChanged ignores
        // changes while there is no turn object.
        m_routeTurn = std::make_unique<QObject>();
        const auto connection = QObject::connect(mesh, &MeshRouter::changes, mesh, [this] { routesChanged(); });
        m_meshChanges = [this, connection] {
            QObject::disconnect(connection);
            m_routeTurn.reset();
        };
    }
    // 11
    if (dependencies.blacklist) {
        m_blacklistObserver = std::make_unique<QPropertyNotifier>(
            dependencies.blacklist->blockedIds.addNotifier([this] { blockedPeersChanged(); }));
    }
    m_context.hooks.maintainIntroductions();
}

void TransportHookup::radioStateChanged() {
    // Radio reports count only between start and closing. Within that span Bluetooth is started
    // just when discovery reports it on, but connection maintenance runs for every report,
    // including Bluetooth going off.
    if (!m_context.lifecycle.started || m_context.closed()) return;
    const auto& discovery = m_context.dependencies.discovery;
    if (discovery && discovery->bluetooth() == true) (void)m_context.radioStart().startBluetooth();
    (void)m_context.maintenance().maintainConnections();
}

// The revision is raised before the hooks run, so whatever they compare with it already sees the
// new number. The two withdrawals are independent: one change can cause both, either or neither,
// and the policy update is queued in each case.
void TransportHookup::contactRestrictionChanged() {
    ++m_context.lifecycle.contactPolicyRevision;
    const auto& access = m_context.dependencies.contactAccess;
    if (access->restricted.value()) m_context.hooks.withdrawIntroductions(std::nullopt);
    if (access->selectedRestriction()) m_context.hooks.withdrawRestrictedAgreements();
    m_context.hooks.queueContactPolicyUpdate();
}

// Works in two parts. The revision and the withdrawal happen at once, inside the notification;
// telling discovery and starting or pausing can suspend and therefore wait on the chain. Example:
// permission goes off and on again before the chain gets to run. The first step still has allowed
// == false and pauses, the second has true and starts the transport again if it is no longer
// marked started and the user info is complete.
void TransportHookup::communicationPermissionChanged() {
    ++m_context.lifecycle.contactPolicyRevision;
    const bool allowed = m_context.dependencies.login->canCommunicate();
    if (!allowed) m_context.hooks.withdrawIntroductions(std::nullopt);
    (void)m_eligibility.run([this, allowed]() -> QCoro::Task<void> {
        // Caught inside the operation, so a failed step counts as finished on the chain and leaves
        // a warning instead of a failed result.
        try {
            auto step = eligibilityStep(allowed);
            co_await step;
        } catch (...) {
            m_context.warn("Eligibility change failed: " + describeException(std::current_exception()));
        }
    });
}

QCoro::Task<void> TransportHookup::eligibilityStep(bool allowed) {
    if (m_context.closed()) co_return;
    LoginController& login = *m_context.dependencies.login;
    if (const auto discovery = m_context.dependencies.discovery) {
        // Combines the permission at the time of the change with the one in force now. A queued
        // "allowed" step whose permission has meanwhile been withdrawn thus tells discovery false.
        auto telling = discovery->setEligibility(allowed && login.canCommunicate());
        co_await telling;
    }
    if (allowed) {
        // Permission is asked again because it can change while discovery is being told. The
        // started check keeps a repeated permission from starting a running transport a second
        // time.
        if (login.canCommunicate() && login.isUserInfoComplete() && !m_context.lifecycle.started) {
            auto starting = m_context.radioStart().start();
            co_await starting;
        }
    } else {
        auto pausing = m_context.shutdown().pauseForEligibility(false);
        co_await pausing;
    }
    if (login.canCommunicate()) handPublicHistory(m_context.features, m_context.mesh());
}

// The cell holds the whole set of hidden ids, so each change walks all of them, not just the new
// ones. Ids without a contact key are skipped, and the try sits inside the loop so that one
// failing withdrawal doesn't keep the remaining ids from their turn.
void TransportHookup::hiddenContentChanged() {
    DiscoveryIdentity* discovery = m_context.discovery();
    if (discovery == nullptr) return;
    const auto keys = discovery->contactKeys();
    for (const std::string& id : m_context.dependencies.communityPolicy->hiddenContent.value()) {
        if (!keys.contains(id)) continue;
        try {
            m_context.hooks.withdrawIntroductions(id);
        } catch (...) {
            m_context.warn("Introductions not withdrawn: " + describeException(std::current_exception()));
        }
    }
}

// Restarting the timer on each change makes the delay count from the last one: edits at 0, 200 and
// 400 ms lead to one announcement at 900 ms. The timer is created on first use and is also the
// context of its own connection, so that connection ends with it.
void TransportHookup::ownProfileChanged() {
    if (!m_announceDebounce) {
        m_announceDebounce = m_context.dependencies.timers->createSingleShot(kAnnounceDebounce);
        QObject::connect(m_announceDebounce.get(), &Timer::fired, m_announceDebounce.get(),
                         [this] { m_context.lifecycle.tasks().start([this] { return announceProfile(); }); });
    }
    m_announceDebounce->stop();
    m_announceDebounce->start();
}

QCoro::Task<void> TransportHookup::announceProfile() {
    try {
        if (m_context.lanPeers.lanHosting()) {
            auto refreshing = m_context.hooks.refreshHostAnnouncement();
            co_await refreshing;
        }
        MeshRouter* mesh = m_context.mesh();
        // Closing is checked after the host announcement because that wait may have outlasted the
        // transport; the router is likewise fetched only now.
        if (!m_context.closed() && mesh != nullptr) {
            auto announcing = mesh->announce();
            co_await announcing;
        }
    } catch (...) {
        m_context.warn(kProfileBroadcastUnavailable + describeException(std::current_exception()));
    }
}

void TransportHookup::routesChanged() {
    // A refresh that waits its turn reads the routes as they are when it
    // starts, so later changes before then need no refresh of their own:
    // the router reports a change every second besides every real one, and
    // a frame of presences or a link that goes reports one per peer in the
    // same turn. The refresh is therefore asked for the next turn, which
    // gathers every change of this one.
    if (m_routeRefreshWaiting || !m_routeTurn) return;
    m_routeRefreshWaiting = true;
    // The turn object is the context of the queued call. If cancelMeshChanges destroys it before
    // the event is delivered, Qt drops the call and no refresh begins after the teardown.
    QMetaObject::invokeMethod(m_routeTurn.get(), [this] { queueRouteRefresh(); }, Qt::QueuedConnection);
}

void TransportHookup::queueRouteRefresh() {
    const SharedResult<void> queued = m_routeChanges.run([this]() -> QCoro::Task<void> {
        // Cleared before the routes are read, not after the refresh. A change that arrives while
        // refreshRoutes is suspended then asks for another refresh, which waits behind this one;
        // clearing the flag at the end would lose that change.
        m_routeRefreshWaiting = false;
        try {
            auto refreshing = refreshRoutes();
            co_await refreshing;
        } catch (...) {
            m_context.warn(kRouteRefreshFailed + describeException(std::current_exception()));
        }
    });
    // Refused without running (a closed chain): the next change queues again.
    if (queued.isFailed()) m_routeRefreshWaiting = false;
}

// The mesh revision goes up before the hooks that refresh from the routes. Moment connections come
// last, after the awaited peer refresh has finished. The area flags are handed over even when the
// transport is closed; the rest is skipped then.
QCoro::Task<void> TransportHookup::refreshRoutes() {
    auto& hooks = m_context.hooks;
    handAreaFlags(m_context.features, m_context.mesh());
    if (m_context.closed()) co_return;
    m_context.lifecycle.raiseMeshRevision();
    hooks.refreshInPersonPeers();
    hooks.refreshGatheringRoutes();
    hooks.pumpIntroductions();
    auto refreshing = hooks.refreshPeers();
    co_await refreshing;
    hooks.refreshMomentConnections();
}

void TransportHookup::blockedPeersChanged() {
    auto& hooks = m_context.hooks;
    hooks.pruneGatheringResumes();
    ++m_context.lifecycle.visibilityRevision;
    hooks.refreshSociableRequests();
    // A copy, so the loop stays valid if a hook leads to another change of the blacklist. It holds
    // every blocked id, so earlier blocks are processed again whenever the list changes.
    const std::vector<std::string> blocked = m_context.dependencies.blacklist->blockedIds.value();
    for (const std::string& id : blocked) {
        try {
            hooks.withdrawIntroductions(id);
        } catch (...) {
            m_context.warn("Introductions not withdrawn: " + describeException(std::current_exception()));
        }
        // The id is captured by value because the task can still be running after the loop and its
        // list are gone.
        m_context.lifecycle.tasks().start([this, id]() -> QCoro::Task<void> {
            try {
                auto revoking = m_context.hooks.revokeFileAccess(id);
                co_await revoking;
            } catch (...) {
                m_context.warn("File access not revoked: " + describeException(std::current_exception()));
            }
        });
    }
    ContactBook* contacts = m_context.contacts();
    if (contacts == nullptr) return;
    // The sessions come as guarded pointers, and a null one is skipped, since closing one session
    // may make another go away. A session without a peer profile has no id to compare and is left
    // alone.
    for (const QPointer<SecureSession>& guarded : hooks.directSessions()) {
        SecureSession* session = guarded.data();
        if (session == nullptr) continue;
        const auto& profile = session->peerProfile();
        if (!profile || !contacts->blocked(profile->id)) continue;
        const SessionState state = session->state();
        // Closing is the default, and only the last branch keeps a session. It is reached by a
        // session that supports sociable, isn't closed, and is either not connected or declined.
        // Such a session stays if it carries a wave or has no ready code, and then only its wave
        // request is retired; with a ready code and no wave it is closed.
        bool close = true;
        if (!session->supportsSociable()) {
            close = true;
        } else if (state == SessionState::connected && !session->declined()) {
            close = true;
        } else if (state == SessionState::closed) {
            close = true;
        } else if (hooks.carriesWave(*session) || !session->readyCode()) {
            close = false;
        }
        if (close) {
            (void)session->close(kBlocked);
        } else {
            hooks.retireWaveRequest(*session);
        }
    }
}

// Stops the pending announcement but keeps the timer. Until disposeObservers has run, another
// profile change arms it again.
void TransportHookup::cancelAnnounceDebounce() {
    if (m_announceDebounce) m_announceDebounce->stop();
}

bool TransportHookup::announceDebounceArmed() const { return m_announceDebounce && m_announceDebounce->isActive(); }

// std::exchange empties the member before the callable runs, so a second or nested call finds
// nothing to cancel. The LAN and mesh versions work the same way.
void TransportHookup::cancelDiscoveryChanges() {
    if (m_discoveryChanges) std::exchange(m_discoveryChanges, {})();
}

void TransportHookup::disposeObservers() {
    for (auto& observer : m_observers) observer.reset();
    m_observers.clear();
    m_blacklistObserver.reset();
}

void TransportHookup::cancelLanSessions() {
    if (m_lanSessions) std::exchange(m_lanSessions, {})();
}

void TransportHookup::cancelMeshChanges() {
    if (m_meshChanges) std::exchange(m_meshChanges, {})();
}

}  // namespace ulvox::transport
