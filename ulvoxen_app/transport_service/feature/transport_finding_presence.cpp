/*
 * Holds the presence leases that select the finding announcement interval, and opens the Bluetooth
 * role, scan and people-radar leases. A presence lease pins the mesh identity it was opened under
 * and leaves m_leases when it is closed or its check fails; each removal asks for the interval to
 * be computed again. The Bluetooth leases receive checks that read the ports anew at each call, so
 * a closed transport or a lost foreground shows in the next answer where it matters to that lease.
 */
#include "ulvoxen_app/transport_service/feature/transport_finding_presence.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QObject>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/ble_signal_leases.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"

namespace ulvox::transport {

namespace {

bool presenceHolds(const std::function<bool()>& check) { return check && check(); }

}  // namespace

// --- presence leases -----------------------------------------------------------------

FindingPresenceLease::FindingPresenceLease(std::function<bool()> isCurrent, std::function<void()> onClose)
    : m_isCurrent(std::move(isCurrent)), m_onClose(std::move(onClose)) {}

bool FindingPresenceLease::current() {
    if (m_closed) return false;
    bool answer = false;
    // A check that throws counts as a failed one, so the lease closes and the caller sees false,
    // not the exception. After that the check is never asked again.
    try {
        answer = m_isCurrent();
    } catch (...) {
        answer = false;
    }
    if (answer) return true;
    close();
    return false;
}

void FindingPresenceLease::close() {
    if (m_closed) return;
    m_closed = true;
    // The holder of the last reference may be the set this removes the lease
    // from: nothing of the lease is touched after it.
    const std::function<void()> onClose = std::move(m_onClose);
    if (onClose) onClose();
}

TransportFindingPresence::TransportFindingPresence(TransportFinding& finding, Ports ports)
    : m_finding(finding), m_ports(std::move(ports)) {}

TransportFindingPresence::~TransportFindingPresence() { *m_alive = false; }

std::shared_ptr<FindingPresenceLease> TransportFindingPresence::openFindingPresence(Check check) {
    // 1
    if (m_ports.disposed() || m_ports.closed() || !presenceHolds(check) || m_leases.size() >= kPresenceLimit) {
        throw StateError(kFindingPresenceUnavailable);
    }
    // 2, 3
    const std::string identity = m_ports.meshIdentityId();
    const std::weak_ptr<bool> alive = m_alive;
    // The closing callback needs the lease's address before the lease exists, so it reads it
    // through this cell, filled in below. The address is raw because a shared pointer here would
    // make the lease own itself.
    auto self = std::make_shared<const FindingPresenceLease*>(nullptr);
    auto lease = std::make_shared<FindingPresenceLease>(
        [this, alive, identity, check = std::move(check)] {
            return !alive.expired() && !m_ports.disposed() && !m_ports.closed() &&
                   m_ports.meshIdentityId() == identity && check();
        },
        [this, alive, self] {
            if (alive.expired()) return;
            // Kept until the removal is done, whoever held it.
            std::shared_ptr<FindingPresenceLease> removed;
            for (auto at = m_leases.begin(); at != m_leases.end(); ++at) {
                if (at->get() == *self) {
                    removed = *at;
                    m_leases.erase(at);
                    break;
                }
            }
            refreshFindingPresence();
        });
    *self = lease.get();
    // 4
    m_leases.push_back(lease);
    refreshFindingPresence();
    return lease;
}

void TransportFindingPresence::refreshFindingPresence() {
    // 1
    if (m_refreshing || m_ports.closed()) return;
    // 2, 3: stale leases close themselves; their closing asks for a refresh,
    // which returns at once while this one runs.
    m_refreshing = true;
    try {
        // A copy, as each stale lease erases itself from m_leases during the loop. With three
        // leases of which two are stale, the two nested refreshes return at the guard and the
        // interval is set once, with one lease left.
        const std::vector<std::shared_ptr<FindingPresenceLease>> held = m_leases;
        for (const auto& lease : held) lease->current();
    } catch (...) {
        // Without the reset, one exception would turn all later refreshes into no-ops.
        m_refreshing = false;
        throw;
    }
    m_refreshing = false;
    // 4
    const PowerSchedule schedule =
        m_ports.powerSchedule().value_or(PowerSchedule::resolve(true, m_ports.bluetoothNeighbours() > 0));
    // 5, 6
    PowerSchedule::Duration interval = schedule.announceInterval();
    // The powered relay interval wins over held leases. The lease test comes after the sweep, so
    // when the last lease was stale the plain schedule interval returns.
    if (m_ports.relayPerformance()) {
        interval = schedule.asPoweredRelay().announceInterval();
    } else if (!m_leases.empty()) {
        interval = schedule.findingAnnouncementInterval();
    }
    m_ports.setAnnouncementInterval(interval);
}

void TransportFindingPresence::closeAll() {
    // Closing erases from m_leases, hence the copy. Each close also asks for a refresh, which may
    // close others in the copy early; closing them again does nothing.
    const std::vector<std::shared_ptr<FindingPresenceLease>> held = m_leases;
    for (const auto& lease : held) lease->close();
}

// --- Bluetooth finding leases --------------------------------------------------------

bool TransportFindingPresence::findingForeground() const { return m_ports.uiForeground() && m_ports.hasUi(); }

std::shared_ptr<BleFindingRoleLease> TransportFindingPresence::openFindingRole(const FindingContactPort& port,
                                                                               bool foregroundOnly, Check check) {
    BleMeshTransport* ble = m_ports.bluetooth();
    if (ble == nullptr) return nullptr;
    const std::weak_ptr<bool> alive = m_alive;
    const std::string peerId = port.peerId;
    auto alias = [this, alive, peerId]() -> std::optional<std::string> {
        if (alive.expired()) return std::nullopt;
        return m_ports.publicAlias(peerId);
    };
    auto roleCheck = [this, alive, foregroundOnly, allowed = port.allowed, peerId, fingerprint = port.fingerprint,
                      check = std::move(check)] {
        if (alive.expired() || m_ports.closed()) return false;
        if (foregroundOnly && !findingForeground()) return false;
        // This compares an optional with a string: a contact no longer allowed gives no value,
        // which differs from every string, the empty one included.
        if (!presenceHolds(allowed) || m_finding.findingFingerprint(peerId) != fingerprint) return false;
        return presenceHolds(check);
    };
    // The seeker in front of the screen takes the central side.
    return ble->openFindingRole(foregroundOnly, std::move(alias), std::move(roleCheck));
}

std::shared_ptr<BleFindingScanLease> TransportFindingPresence::openFindingScan(Check check) {
    BleMeshTransport* ble = m_ports.bluetooth();
    if (ble == nullptr) return nullptr;
    const std::weak_ptr<bool> alive = m_alive;
    // Unlike a role, a scan has no background form: the foreground and the UI are required each
    // time the check runs.
    return ble->openFindingScan([this, alive, check = std::move(check)] {
        return !alive.expired() && !m_ports.closed() && m_ports.uiForeground() && m_ports.hasUi() &&
               m_ports.canCommunicate() && presenceHolds(check);
    });
}

// --- the people radar ----------------------------------------------------------------

bool TransportFindingPresence::supportsPeopleRadar() const {
    return m_ports.bluetooth() != nullptr && !m_ports.contactsRestricted();
}

std::optional<PeopleRadarHandle> TransportFindingPresence::openPeopleRadar(Check check) {
    // 1
    BleMeshTransport* ble = m_ports.bluetooth();
    const std::shared_ptr<const void> devices = m_ports.devicesController();
    if (ble == nullptr || !supportsPeopleRadar() || !devices) return std::nullopt;
    // 2
    const std::string identity = m_ports.meshIdentityId();
    // Held weakly, so an open radar does not keep the devices controller alive; once it is gone,
    // replaced or closed the check fails.
    const std::weak_ptr<const void> weakDevices = devices;
    const Check visible = m_ports.captureVisibleContent ? m_ports.captureVisibleContent() : Check();
    const std::weak_ptr<bool> alive = m_alive;
    // 3
    auto radarCheck = [this, alive, identity, ble, weakDevices, visible, check = std::move(check)] {
        if (alive.expired() || m_ports.closed() || m_ports.shuttingDown()) return false;
        if (!m_ports.hasUi() || !m_ports.uiForeground() || !m_ports.foregroundFocus()) return false;
        if (m_ports.meshIdentityId() != identity || m_ports.bluetooth() != ble) return false;
        const std::shared_ptr<const void> held = weakDevices.lock();
        if (!held || m_ports.devicesController() != held || m_ports.devicesControllerClosed()) return false;
        if (visible && !visible()) return false;
        return m_ports.canCommunicate() && !m_ports.contactsRestricted() && presenceHolds(check);
    };
    // The check is copied here because the same one is moved into the scan lease below.
    const std::shared_ptr<BlePeopleSignalLease> lease = ble->capturePeopleSignals(radarCheck);
    if (!lease) return std::nullopt;
    // A reading lasts 20 seconds after its last sample, and with a link the
    // schedule scans 5 seconds in 45: the radar would lose everybody for
    // the last 20 seconds of every pause. While it looks, the scan stays
    // on, under the radar's own conditions, as a search keeps it on.
    std::shared_ptr<BleFindingScanLease> scan;
    try {
        scan = ble->openFindingScan(std::move(radarCheck));
    } catch (const std::exception&) {
        // The radar still shows what the scheduled scans hear.
        ble->reportError(std::current_exception());
    }
    // 4
    PeopleRadarHandle handle;
    // The scan may be null, for one because opening it threw; the radar lease is closed either
    // way.
    handle.close = [lease, scan] {
        lease->close();
        if (scan) scan->close();
    };
    handle.current = [lease] { return lease->current(); };
    handle.readings = [this, alive, lease] {
        if (alive.expired()) return std::map<std::string, PeopleRadarEntry>();
        return radarPeople(lease->readings());
    };
    return handle;
}

std::function<void()> TransportFindingPresence::findingSignalChanges(std::function<void()> changed) {
    BleMeshTransport* ble = m_ports.bluetooth();
    if (ble == nullptr) return [] {};
    // The transport reports its finding and people signals in one stream.
    const QMetaObject::Connection connection =
        QObject::connect(ble, &BleMeshTransport::changes, ble, [changed = std::move(changed)] { changed(); });
    // Dropping this function does not disconnect; it has to be called. With the transport as
    // context, the connection also ends when that object is destroyed.
    return [connection] { QObject::disconnect(connection); };
}

std::function<void()> TransportFindingPresence::peopleRadarChanges(std::function<void()> changed) {
    return findingSignalChanges(std::move(changed));
}

std::map<std::string, PeopleRadarEntry> TransportFindingPresence::radarPeople(
    const std::map<std::string, BlePeopleSignalLease::Reading>& raw) const {
    std::map<std::string, PeopleRadarEntry> people;
    // 1
    if (raw.empty()) return people;
    // 2
    const std::vector<std::string> ids = m_ports.nearbyDeviceIds();
    const std::set<std::string> nearby(ids.begin(), ids.end());
    // 3
    const std::weak_ptr<bool> alive = m_alive;
    for (const auto& [peerId, entry] : raw) {
        const std::optional<std::string> person = m_ports.personOf(peerId);
        if (!person || !nearby.contains(*person)) continue;
        const auto held = people.find(*person);
        // One person may have several peer ids, and the youngest reading represents them. With
        // ages 8 then 3 the second replaces the first; with 3 then 8 the second is skipped; on
        // equal ages the first stays.
        if (held != people.end() && !(entry.reading.age < held->second.reading.age)) continue;
        auto current = [this, alive, own = entry.current, peer = peerId, who = *person] {
            // Asked later, so the mapping and the nearby list are read again instead of using the
            // snapshot above: a peer id that now belongs to somebody else, or to nobody, fails.
            if (alive.expired() || !presenceHolds(own) || m_ports.personOf(peer) != who) return false;
            const std::vector<std::string> now = m_ports.nearbyDeviceIds();
            return std::find(now.begin(), now.end(), who) != now.end();
        };
        people.insert_or_assign(*person, PeopleRadarEntry{std::move(current), entry.reading});
    }
    return people;
}

}  // namespace ulvox::transport
