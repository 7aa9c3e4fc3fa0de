/*
 * Runs the recurring upkeep of the discovery alias, the mesh, its Noise sessions and the
 * reconnections. Timer ticks and direct callers both enter through maintainConnections, which
 * folds overlapping requests into one shared drain that repeats whole passes while requests
 * arrive. A pass takes either the short beacon path or the ordinary one, which may rotate the
 * alias, ticks the mesh, starts the flushes and ends by dialling known peers. Steps that depend on
 * each other are awaited in order; flushes and dials run as owned tasks that log their own
 * failures, so those do not fail the pass.
 */
#include "ulvoxen_app/transport_service/core/transport_maintenance.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/transport_bitchat.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/core/transport_hosting.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/core/transport_life_context.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/core/transport_start.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::transport {

TransportMaintenance::TransportMaintenance(TransportLifeContext& context) : m_context(context) {}

TransportMaintenance::~TransportMaintenance() = default;

SharedResult<void> TransportMaintenance::maintainConnections() {
    // Set before looking for a running drain, so that a request arriving in the middle of a pass
    // makes that drain loop once more. Three requests during one pass still cost a single extra
    // pass.
    m_again = true;
    if (m_maintenance) return *m_maintenance;
    SharedResult<void> drained = m_context.lifecycle.tasks().run([this] { return drain(); });
    // A drain that ended without suspending, as when the service is already closed, leaves nothing
    // for later callers to join, so it is not stored.
    if (drained.isFinished()) return drained;
    m_maintenance = drained;
    m_context.lifecycle.tasks().start([this, drained]() -> QCoro::Task<void> {
        try {
            co_await drained;
        } catch (...) {
            // The callers of maintainConnections see the failure.
        }
        // The identity check keeps this watcher from clearing a drain other than the one it waited
        // for.
        if (m_maintenance && m_maintenance->sameAs(drained)) m_maintenance.reset();
    });
    return drained;
}

void TransportMaintenance::armTimer() {
    m_timer = m_context.dependencies.timers->createPeriodic(kPeriod);
    // The timer is also the context object of the connection, so the lambda goes with the timer
    // and is not called once it is destroyed.
    QObject::connect(m_timer.get(), &Timer::fired, m_timer.get(), [this] {
        SharedResult<void> pass = maintainConnections();
        (void)pass;
    });
    m_timer->start();
}

// Ends further ticks only: a drain already running goes on. Without an armed timer this does
// nothing.
void TransportMaintenance::cancelTimer() {
    if (m_timer) m_timer->stop();
    m_timer.reset();
}

bool TransportMaintenance::timerArmed() const { return m_timer && m_timer->isActive(); }

QCoro::Task<void> TransportMaintenance::drain() {
    while (m_again && !m_context.closed()) {
        // Cleared before the pass, not after it, or a request made while the pass is suspended
        // would be wiped out.
        m_again = false;
        // The Bitchat maintenance runs only when the owner bound before the
        // pass is still the bound owner after it.
        const auto owner = m_context.bitchat.owner;
        // The call below goes through this copy, so rebinding the member during the await does not
        // take the callable away from the running coroutine.
        const auto ownerMaintenance = m_context.bitchat.ownerMaintenance;
        // A failed pass is held back until the end of the round: prekeys, introductions and the
        // Bitchat maintenance still get their turn, and only then do the callers see the failure.
        std::exception_ptr failure;
        try {
            auto pass = maintainOnce();
            co_await pass;
        } catch (...) {
            failure = std::current_exception();
        }
        m_context.hooks.maintainDeferredPrekeys();
        m_context.hooks.maintainIntroductions();
        // Closing and shutdown are asked again here because either may have begun while the pass
        // was suspended.
        if (!m_context.closed() && !m_context.shuttingDown() && owner && ownerMaintenance &&
            m_context.bitchat.owner == owner && m_context.bitchat.ownerMaintenance) {
            try {
                auto maintaining = ownerMaintenance();
                co_await maintaining;
            } catch (...) {
                m_context.warn("Bitchat maintenance failed: " + describeException(std::current_exception()));
            }
        }
        // Leaves the loop even if another pass was requested meanwhile; a later call to
        // maintainConnections starts a new drain.
        if (failure) std::rethrow_exception(failure);
    }
}

QCoro::Task<void> TransportMaintenance::maintainOnce() {
    m_context.hooks.refreshPrivateInternet();
    // While the beacon radio is current, the beacon steps replace the rest of the pass: no Noise
    // upkeep, no flushes and no reconnections.
    if (m_context.radioStart().beaconRadioCurrent()) {
        auto beacon = maintainBeacon();
        co_await beacon;
        co_return;
    }
    // The private internet refresh and the beacon path come before this check and so do not depend
    // on permission to communicate; everything below does.
    if (m_context.closed() || !m_context.mayCommunicate()) co_return;
    // Started without waiting: the pass continues under the present identity while the recovery
    // runs.
    if (!m_context.identity.identityPersisted()) (void)m_context.recoverIdentityPersistence();
    m_context.hooks.expireConversationConsents();
    auto noise = maintainNoiseSessions();
    co_await noise;

    DiscoveryIdentity* discovery = m_context.discovery();
    MeshRouter* mesh = m_context.mesh();
    if (discovery == nullptr || mesh == nullptr) co_return;
    // Taken before the rotation, since current() answers the new alias afterwards and the old one
    // is still needed to retire it.
    const auto previous = discovery->keyring().current();
    // An addition in person or a pairing only postpones the rotation to a later pass; the mesh
    // tick and the steps after it still run under the present alias.
    if (!blocksDiscoveryRotation()) {
        auto rotating = discovery->rotate();
        const bool rotated = co_await rotating;
        if (rotated) {
            // The order matters: the old alias is retired first, then the router and the shown id
            // take the new one, and the mesh announcement goes out last, once the router has its
            // new identity.
            auto retiring = mesh->retireAlias(previous);
            co_await retiring;
            const auto alias = discovery->keyring().current();
            mesh->setIdentity(alias);
            m_context.identity.setDiscoveryId(QString::fromStdString(alias->id()));
            if (m_context.lanPeers.lanHosting()) {
                auto refreshing = m_context.hooks.refreshHostAnnouncement();
                co_await refreshing;
            }
            auto announcing = mesh->announce();
            co_await announcing;
        }
    }
    auto ticking = mesh->tick();
    co_await ticking;
    auto refreshing = m_context.hooks.refreshPeers();
    co_await refreshing;
    if (BleMeshTransport* ble = m_context.links.ble()) {
        auto maintaining = ble->maintain();
        co_await maintaining;
    }
    // From here on the pass waits for nothing: a flush that suspends or fails does not hold up the
    // dialling below.
    flush("Private rooms", m_context.hooks.flushPrivateRooms);
    if (m_context.groups.groupsReady()) {
        flush("Private groups", m_context.hooks.flushGroups);
        flush("Group media", m_context.hooks.flushGroupMedia);
    }
    reconnectKnownPeers();
}

QCoro::Task<void> TransportMaintenance::maintainBeacon() {
    TransportStart& radio = m_context.radioStart();
    const auto beacon = radio.findingBeacon;
    // Compares with the beacon held at entry, so a replacement made during an await counts as a
    // change even when a beacon radio is current again. The steps after an await ask this first
    // and give up the pass if it fails.
    const auto stillCurrent = [&radio, beacon] { return radio.findingBeacon == beacon && radio.beaconRadioCurrent(); };
    DiscoveryIdentity* discovery = m_context.discovery();
    MeshRouter* mesh = m_context.mesh();
    if (discovery == nullptr || mesh == nullptr) co_return;
    const auto previous = discovery->keyring().current();
    auto rotating = discovery->rotate();
    const bool rotated = co_await rotating;
    if (rotated) {
        const auto alias = discovery->keyring().current();
        // Done before asking whether the beacon is still current: the keyring has already rotated,
        // so the router and the shown id must follow it even if the pass then stops.
        mesh->setIdentity(alias);
        m_context.identity.setDiscoveryId(QString::fromStdString(alias->id()));
        if (!stillCurrent()) co_return;
        auto retiring = mesh->retireAlias(previous);
        co_await retiring;
        if (!stillCurrent()) co_return;
        auto announcing = mesh->announce();
        co_await announcing;
    }
    if (!stillCurrent()) co_return;
    auto ticking = mesh->tick();
    co_await ticking;
    if (!stillCurrent()) co_return;
    auto refreshing = m_context.hooks.refreshPeers();
    co_await refreshing;
    if (!stillCurrent()) co_return;
    if (BleMeshTransport* ble = m_context.links.ble()) {
        auto maintaining = ble->maintain();
        co_await maintaining;
    }
}

// Runs the hook as an owned task and logs a failure under the given name. An empty hook is
// skipped, because the flush hooks have no default and calling an empty std::function throws. The
// task may outlive this call, so it copies the hook, but it keeps only the pointer to the name:
// pass a string literal.
void TransportMaintenance::flush(const char* what, const std::function<QCoro::Task<void>()>& hook) {
    if (!hook) return;
    m_context.lifecycle.tasks().start([this, what, hook]() -> QCoro::Task<void> {
        try {
            auto flushing = hook();
            co_await flushing;
        } catch (...) {
            m_context.warn(std::string(what) + " flush failed: " + describeException(std::current_exception()));
        }
    });
}

QCoro::Task<void> TransportMaintenance::maintainNoiseSessions() {
    MeshRouter* mesh = m_context.mesh();
    if (mesh == nullptr) co_return;
    const ProtocolTime now = mesh->now();
    // Passes may follow each other faster than the Noise interval, and the early ones return here.
    // A clock that moved back does not block the work: with the last run noted at 100 and the time
    // now 40, the difference is -60, which is not taken as recent.
    if (noiseMaintainedAt) {
        const auto since = now - *noiseMaintainedAt;
        if (since >= ProtocolTime::duration::zero() && since < kNoiseInterval) co_return;
    }
    // Noted before any session is closed, so a close that throws still uses up the interval and is
    // not tried again on the very next pass.
    noiseMaintainedAt = now;
    NoiseSessionPolicy& policy = m_context.noisePolicy();
    // The hook answers with a list of its own, which the loop keeps alive, so sessions that close
    // or start during an await do not disturb the iteration.
    for (const auto& [peer, startedAt] : m_context.hooks.meshNoiseStarted()) {
        // Expiry is asked first, so an expired session is closed and not renewed. One that has
        // merely reached the renewal age is renewed only if its peer is ready, and otherwise waits
        // for a later round.
        if (policy.expired(startedAt)) {
            auto closing = m_context.hooks.closeMeshPrivate(peer, kNoiseExpired);
            co_await closing;
        } else if (m_context.now() - startedAt >= kRenewalAge && m_context.hooks.isSecureReady(peer)) {
            m_context.hooks.renewMeshNoise(peer);
        }
    }
}

bool TransportMaintenance::blocksDiscoveryRotation() const {
    return m_context.hooks.inPersonAdditionActive() || m_context.hooks.pairingInProgress();
}

void TransportMaintenance::reconnectKnownPeers() {
    auto& hooks = m_context.hooks;
    hooks.refreshLanPeers(true);
    if (m_context.lanPeers.lanHosting()) {
        LanTransport* lan = m_context.lan();
        // Thrown outside any task, so it fails the whole pass and reaches the callers, whereas the
        // same error inside the task below only leaves a debug line.
        if (lan == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
        if (!lan->isPaused()) {
            m_context.lifecycle.tasks().start([this, content = hooks.hostedContent()]() -> QCoro::Task<void> {
                try {
                    LanTransport* hosting = m_context.lan();
                    if (hosting == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
                    auto asking = hosting->host(content, m_context.dependencies.lanHost.port);
                    const std::vector<std::string> addresses = co_await asking;
                    // Looked up again because the transport may have gone during the await.
                    // Hosting may also have ended or paused by then, and the addresses must not be
                    // shown in that case.
                    LanTransport* after = m_context.lan();
                    if (after == nullptr) throw UnsupportedError(kLocalNetworkUnavailable);
                    if (!m_context.closed() && m_context.lanPeers.lanHosting() && !after->isPaused()) {
                        m_context.lanPeers.setHostAddresses(TransportHosting::addressList(addresses));
                        m_context.lanPeers.setLoopbackHostAddress(TransportHosting::loopbackAddressOf(after));
                    }
                } catch (...) {
                    m_context.debug("Host addresses not refreshed: " + describeException(std::current_exception()));
                }
            });
        }
    }
    // Counts the passes that get this far, whether the timer or a caller asked for them. If
    // kResumeEveryTicks were 4, the block below would run on the 4th, 8th and 12th.
    ++m_reconnectTicks;
    if (m_reconnectTicks % kResumeEveryTicks == 0) {
        if (m_context.lanPeers.lanHosting()) {
            m_context.lifecycle.tasks().start([this]() -> QCoro::Task<void> {
                try {
                    auto refreshing = m_context.hooks.refreshHostAnnouncement();
                    co_await refreshing;
                } catch (...) {
                    m_context.warn("Host announcement not refreshed: " + describeException(std::current_exception()));
                }
            });
        }
        // Both the provider and the service it returns may be absent; no pending messages are
        // resumed then.
        const auto connections = m_context.dependencies.connections ? m_context.dependencies.connections() : nullptr;
        const auto& blacklist = m_context.dependencies.blacklist;
        if (connections) {
            for (const std::string& device : connections->getConnectedDevices()) {
                if (!connections->isReady(device) || hooks.declinedPeer(device)) continue;
                if (blacklist && blacklist->isBlacklisted(device)) continue;
                // The set holds the devices whose resume is still running, so a slow one is not
                // started twice. This check comes last, so a device skipped above leaves no entry
                // behind.
                if (!m_reconnecting.insert(device).second) continue;
                m_context.lifecycle.tasks().start([this, device]() -> QCoro::Task<void> {
                    try {
                        auto resuming = m_context.hooks.resumePendingMessages(device);
                        co_await resuming;
                    } catch (...) {
                        m_context.debug("Pending messages not resumed: " + describeException(std::current_exception()));
                    }
                    // Reached after success and failure alike, as the handler above takes every
                    // exception; an entry left here would keep the device from being resumed
                    // again.
                    m_reconnecting.erase(device);
                });
            }
        }
    }
    // A contact reached only at the address the user typed is announced
    // nowhere the device can hear after a restart: dial that address again.
    // It goes through the same back-off as every automatic connection, so a
    // contact that is also announced is not dialled twice as often.
    for (const auto& joined : hooks.joinedContacts()) {
        m_context.lifecycle.tasks().start([this, contact = joined.first, address = joined.second]() -> QCoro::Task<void> {
            try {
                auto connecting = m_context.hooks.connectAutomatically(contact, address, {}, {});
                co_await connecting;
            } catch (...) {
                m_context.debug("Joined contact not reached: " + describeException(std::current_exception()));
            }
        });
    }
    MeshRouter* mesh = m_context.mesh();
    ContactBook* contacts = m_context.contacts();
    if (mesh == nullptr || contacts == nullptr) return;
    std::vector<MeshPeer> peers;
    // Copied out of the route table first, so that a change to the routes by a task started below
    // cannot invalidate the loop.
    for (const auto& entry : mesh->routes().peers()) peers.push_back(entry.second);
    for (const MeshPeer& peer : peers) {
        const auto recognized = contacts->recognized(peer.profile);
        // The check for addresses also makes front() and begin() + 1 valid below.
        if (!recognized || peer.addresses.empty()) continue;
        std::string alias;
        try {
            // A peer whose id cannot be formed is passed over alone; the remaining peers are still
            // dialled.
            alias = peer.id();
        } catch (const Error&) {
            continue;
        }
        // With addresses a, b and c, the primary is a and this holds b and c; with a single
        // address it is empty.
        std::vector<std::string> further(peer.addresses.begin() + 1, peer.addresses.end());
        m_context.lifecycle.tasks().start(
            [this, contact = recognized->id, primary = peer.addresses.front(), further, alias]() -> QCoro::Task<void> {
                try {
                    auto connecting = m_context.hooks.connectAutomatically(contact, primary, further, alias);
                    co_await connecting;
                } catch (...) {
                    m_context.debug("Automatic connection failed: " + describeException(std::current_exception()));
                }
            });
    }
}

}  // namespace ulvox::transport
