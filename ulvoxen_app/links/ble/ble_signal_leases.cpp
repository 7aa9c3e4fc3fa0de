// The signal leases of the Bluetooth mesh transport, and the transport's
// side of them: capturing, opening and refreshing.
#include "ulvoxen_app/links/ble/ble_signal_leases.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox {

namespace {

// Implements leases through which a holder follows signal strength or keeps a finding role or scan
// open on the mesh transport. The transport's methods at the end create and register them; later a
// lease checks its conditions whenever it is asked, and once one fails it closes for good and
// leaves the transport. Signal values travel from advertisement events through observe() into a
// filter, and out through reading() or readings(). Holder callbacks pass through signalLeaseAsks,
// where an empty or throwing callback counts as a no.
bool signalLeaseAsks(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

// The lease and its filter's clock refer to the transport without owning it, so the transport must
// outlive their use.
BleFindingSignalLease::BleFindingSignalLease(BleMeshTransport& transport, MeshDirectIngress ingress,
                                             std::string device, std::string linkKey,
                                             std::function<bool()> holderCurrent)
    : m_transport(transport),
      m_ingress(std::move(ingress)),
      m_device(std::move(device)),
      m_linkKey(std::move(linkKey)),
      m_holderCurrent(std::move(holderCurrent)),
      m_filter([&transport] { return transport.now(); }) {}

// Looks the link up by key at each call instead of keeping it, so a link that was removed is
// noticed.
bool BleFindingSignalLease::linkLive() const {
    const auto link = m_transport.link(m_linkKey);
    return link && m_transport.linkLive(*link);
}

// Asking can end the lease: the first condition that fails closes it, and it does not revive if
// the link or the holder's consent returns.
bool BleFindingSignalLease::current() {
    if (m_closed) return false;
    if (linkLive() && signalLeaseAsks(m_holderCurrent) && m_transport.router().ownsDirectIngress(m_ingress)) {
        return true;
    }
    close();
    return false;
}

void BleFindingSignalLease::close() {
    if (m_closed) return;
    m_closed = true;
    m_filter.reset();
    auto& leases = m_transport.m_findingSignals;
    // A newer lease may stand under the same key, so only this lease's own entry goes. The erasure
    // can release the last reference to this object, which is why it comes last.
    if (const auto found = leases.find(m_linkKey); found != leases.end() && found->second.get() == this) {
        leases.erase(found);
    }
}

// Swaps in a new ingress for the same peer and link while keeping the filter, so the signal
// history goes on. A refused ingress leaves the old one in place.
bool BleFindingSignalLease::renew(MeshDirectIngress ingress) {
    if (!current() || ingress.peer != m_ingress.peer || ingress.linkId != m_ingress.linkId ||
        ingress.medium != MeshLinkMedium::bluetooth || !m_transport.router().ownsDirectIngress(ingress)) {
        return false;
    }
    m_ingress = std::move(ingress);
    return true;
}

std::optional<FindingSignalReading> BleFindingSignalLease::reading() {
    if (!current()) return std::nullopt;
    return m_filter.reading();
}

bool BleFindingSignalLease::observe(const BleEvent& event) {
    // The cheap tests come first: an event of another device, or one without a strength or a time,
    // does not reach the holder's callback.
    if (event.device() != m_device || !event.rssi() || !event.seenAt() || !current()) return false;
    return m_filter.observe(*event.rssi(), *event.seenAt());
}

BleFindingRoleLease::BleFindingRoleLease(BleMeshTransport& transport, bool central,
                                         std::function<std::optional<std::string>()> peer,
                                         std::function<bool()> holderCurrent)
    : m_transport(transport), m_central(central), m_peer(std::move(peer)), m_holderCurrent(std::move(holderCurrent)) {}

// An empty answer from m_peer is passed on and leaves the lease open; an exception from it closes
// the lease, just as a stopped transport or a holder's no does.
std::optional<std::string> BleFindingRoleLease::peer() {
    if (m_closed) return std::nullopt;
    if (m_transport.isStarted() && !m_transport.isDisposed() && signalLeaseAsks(m_holderCurrent)) {
        try {
            return m_peer();
        } catch (...) {
        }
    }
    close();
    return std::nullopt;
}

void BleFindingRoleLease::close() {
    if (m_closed) return;
    m_closed = true;
    auto& roles = m_transport.m_findingRoles;
    std::erase_if(roles, [this](const auto& lease) { return lease.get() == this; });
}

BleFindingScanLease::BleFindingScanLease(BleMeshTransport& transport, std::function<bool()> holderCurrent)
    : m_transport(transport), m_holderCurrent(std::move(holderCurrent)) {}

bool BleFindingScanLease::current() {
    if (m_closed) return false;
    if (m_transport.isStarted() && !m_transport.isDisposed() && signalLeaseAsks(m_holderCurrent)) return true;
    close();
    return false;
}

void BleFindingScanLease::close() {
    if (m_closed) return;
    m_closed = true;
    auto& scans = m_transport.m_findingScans;
    std::erase_if(scans, [this](const auto& lease) { return lease.get() == this; });
    m_transport.refreshFindingScans();
}

BlePeopleSignalLease::BlePeopleSignalLease(BleMeshTransport& transport, std::function<bool()> holderCurrent)
    : m_transport(transport), m_holderCurrent(std::move(holderCurrent)) {}

bool BlePeopleSignalLease::current() {
    if (m_closed) return false;
    // Being the transport's registered lease is a condition too, so one that has lost that place
    // closes itself.
    if (m_transport.isStarted() && !m_transport.isDisposed() && m_transport.m_peopleSignals.get() == this &&
        signalLeaseAsks(m_holderCurrent)) {
        return true;
    }
    close();
    return false;
}

void BlePeopleSignalLease::close() {
    if (m_closed) return;
    m_closed = true;
    m_paths.clear();
    if (m_transport.m_peopleSignals.get() == this) {
        // Resetting the transport's pointer may drop the last other reference; this copy keeps the
        // object alive while m_announced is read and changed() runs.
        const auto keep = m_transport.m_peopleSignals;
        m_transport.m_peopleSignals.reset();
        // A lease refused by its first check in capturePeopleSignals() was not announced, so its
        // end reports no change.
        if (m_announced) m_transport.changed();
    }
}

bool BlePeopleSignalLease::live(const BleLink& link) const { return m_transport.linkLive(link); }

// Keeps one path per link key. A path whose egress the router still owns stays with its filter;
// otherwise a new path starts with an empty filter, so old readings are not carried over to
// another connection.
void BlePeopleSignalLease::refresh(const BleLink& link) {
    if (!live(link) || !current()) return;
    const auto key = link.key();
    if (const auto found = m_paths.find(key); found != m_paths.end()) {
        if (m_transport.router().ownsDirectIngress(found->second.egress)) return;
        m_paths.erase(found);
    }
    // Without a peer id the router cannot be asked for an egress, so the link gets a path only at
    // a later refresh.
    if (!link.peerId) return;
    auto egress = m_transport.router().directEgress(*link.peerId, link.meshLink());
    if (!egress || egress->medium != MeshLinkMedium::bluetooth) return;
    auto& transport = m_transport;
    m_paths.emplace(key, Path{std::make_shared<FindingSignalFilter>([&transport] { return transport.now(); }),
                              std::move(*egress)});
}

bool BlePeopleSignalLease::observe(const BleEvent& event) {
    if (!event.rssi() || !event.seenAt() || !current()) return false;
    // The advertisement heard is the signal of the device whichever side
    // connected: two phones share one connection, and the one that did not
    // connect as central hears the other's advertisement all the same.
    bool took = false;
    // Both roles are tried without stopping at the first, so two live links to one device each
    // take the value; one accepted value is enough for true.
    for (const BleRole role : {BleRole::central, BleRole::peripheral}) {
        const auto link = m_transport.link(blePhysicalKey(role, event.device()));
        if (!link || !live(*link)) continue;
        refresh(*link);
        // Looked up after the refresh, which may have replaced the path, created it, or closed the
        // lease and cleared them all.
        const auto found = m_paths.find(link->key());
        if (found != m_paths.end() && found->second.filter->observe(*event.rssi(), *event.seenAt())) took = true;
    }
    return took;
}

bool BlePeopleSignalLease::drop(const BleLink& link) { return m_paths.erase(link.key()) > 0; }

// Gives one reading per peer, together with a check that tells later whether it still holds. With
// two usable paths to one peer the first one visited stays, since emplace does not overwrite.
std::map<std::string, BlePeopleSignalLease::Reading> BlePeopleSignalLease::readings() {
    std::map<std::string, Reading> result;
    if (!current()) return result;
    const auto takenAt = m_transport.now();
    // A weak reference, so that a reading kept by a caller does not keep the lease alive.
    auto self = weak_from_this();
    for (const auto& [key, path] : m_paths) {
        const auto link = m_transport.link(key);
        // An outdated path is only skipped here; refresh() replaces it.
        if (!link || !live(*link) || !m_transport.router().ownsDirectIngress(path.egress)) continue;
        const auto reading = path.filter->reading();
        if (!reading) continue;
        auto* transport = &m_transport;
        const auto filter = path.filter;
        const auto egress = path.egress;
        const auto linkKey = key;
        // The reading's age is already spent: with a lifetime of 10 seconds, a reading 3 seconds
        // old would hold for 7 more after takenAt.
        const auto remaining = FindingSignalFilter::kLifetime - reading->age;
        result.emplace(path.egress.peer,
                       Reading{[self, transport, filter, egress, linkKey, takenAt, remaining] {
                                   const auto lease = self.lock();
                                   if (!lease || !lease->current()) return false;
                                   const auto found = lease->m_paths.find(linkKey);
                                   // The same key may carry a newer path by now. Its filter is
                                   // another object, so the comparison ends readings taken from
                                   // the earlier path.
                                   if (found == lease->m_paths.end() || found->second.filter != filter) return false;
                                   const auto held = transport->link(linkKey);
                                   return held && lease->live(*held) && transport->now() - takenAt < remaining &&
                                          transport->router().ownsDirectIngress(egress);
                               },
                               *reading});
    }
    return result;
}

std::shared_ptr<BleFindingSignalLease> BleMeshTransport::captureFindingSignal(MeshDirectIngress ingress,
                                                                              std::function<bool()> holderCurrent) {
    // The router must own the ingress, and its link id must carry the Bluetooth prefix, because
    // the rest of the id is the key into m_links.
    if (!m_started || m_disposed || ingress.medium != MeshLinkMedium::bluetooth ||
        !m_router.ownsDirectIngress(ingress) || !ingress.linkId.starts_with(kBluetoothLinkPrefix)) {
        return nullptr;
    }
    const auto key = ingress.linkId.substr(kBluetoothLinkPrefix.size());
    const auto found = m_links.find(key);
    // The link under the key must still be the one the ingress names, and this device must be its
    // central.
    if (found == m_links.end() || found->second->meshLink() != ingress.linkId ||
        found->second->role != BleRole::central) {
        return nullptr;
    }
    // Asked before the earlier lease is closed, so a refused request leaves that lease working.
    if (!linkLive(*found->second) || !signalLeaseAsks(holderCurrent)) return nullptr;
    if (const auto held = m_findingSignals.find(key); held != m_findingSignals.end()) {
        // close() erases the map entry, so the copy keeps the earlier lease alive through its own
        // closing.
        const auto previous = held->second;
        previous->close();
    }
    auto lease = std::make_shared<BleFindingSignalLease>(*this, std::move(ingress), found->second->device, key,
                                                         std::move(holderCurrent));
    m_findingSignals[key] = lease;
    return lease;
}

std::shared_ptr<BleFindingRoleLease> BleMeshTransport::openFindingRole(
    bool central, std::function<std::optional<std::string>()> peer, std::function<bool()> holderCurrent) {
    if (!m_started || m_disposed || !signalLeaseAsks(holderCurrent)) throw StateError(kFindingRoleUnavailable);
    // Counts the registered leases, including those whose holder is gone but which have not been
    // asked since; peer() or a refresh removes them.
    if (m_findingRoles.size() >= kFindingLeaseLimit) throw StateError(kFindingRolesFull);
    auto lease = std::make_shared<BleFindingRoleLease>(*this, central, std::move(peer), std::move(holderCurrent));
    m_findingRoles.push_back(lease);
    return lease;
}

std::shared_ptr<BleFindingScanLease> BleMeshTransport::openFindingScan(std::function<bool()> holderCurrent) {
    if (!m_started || m_disposed || !signalLeaseAsks(holderCurrent)) throw StateError(kFindingScanUnavailable);
    if (m_findingScans.size() >= kFindingLeaseLimit) throw StateError(kFindingScansFull);
    auto lease = std::make_shared<BleFindingScanLease>(*this, std::move(holderCurrent));
    m_findingScans.push_back(lease);
    // Applies the new lease at once; the first scan lease switches the schedule over.
    refreshFindingScans();
    return lease;
}

std::shared_ptr<BlePeopleSignalLease> BleMeshTransport::capturePeopleSignals(std::function<bool()> holderCurrent) {
    if (!m_started || m_disposed) return nullptr;
    if (m_peopleSignals) {
        const auto existing = m_peopleSignals;
        // Asking the old lease also clears it away: if it still holds, the newcomer is refused,
        // and if not, it closes itself and frees the place.
        if (existing->current()) return nullptr;
    }
    auto lease = std::make_shared<BlePeopleSignalLease>(*this, std::move(holderCurrent));
    // Registered before the check below, since current() demands that the transport already points
    // to this lease.
    m_peopleSignals = lease;
    if (!lease->current()) return nullptr;
    lease->setAnnounced();
    // Refreshing runs the holder's callback, and the copy keeps this loop valid should the links
    // change meanwhile.
    const auto links = m_links;
    for (const auto& [key, link] : links) lease->refresh(*link);
    return lease;
}

void BleMeshTransport::refreshFindingScans() {
    // Closing a scan lease below calls this method again. The flag ends that inner call, and the
    // outer one sees the result when it tests the container afterwards.
    if (m_refreshingFindingScans) return;
    m_refreshingFindingScans = true;
    try {
        // Asking a lease may erase it from the transport's container, so the loops walk over
        // copies.
        const auto roles = m_findingRoles;
        for (const auto& lease : roles) lease->peer();
        const auto scans = m_findingScans;
        for (const auto& lease : scans) lease->current();
        const bool active = !m_findingScans.empty();
        // Only the step from no scan lease to some, or back, changes the schedule; a second lease
        // beside the first does not.
        if (active != m_findingScanActive) {
            applyScheduleChange([this, active] { m_findingScanActive = active; }, true);
        }
    } catch (...) {
        // Left set after an exception, the flag would turn every later refresh into a no-op.
        m_refreshingFindingScans = false;
        throw;
    }
    m_refreshingFindingScans = false;
}

}  // namespace ulvox
