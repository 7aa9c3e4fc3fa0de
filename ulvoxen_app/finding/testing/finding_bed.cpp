/*
 * Two or more in-process devices exchange finding controls without a network: a port made by
 * portTo carries a control to the linked device's receive, which hands it to a joined route or to
 * the built-in part for its method. A query goes to the responder, which has BedTicketIssuer as
 * its challenge provider, and a status goes to the query side. The parts of one device share its
 * directory, reporter, clock and store, so a change a test makes in the directory is seen by all
 * of them. Await open() before use and close() before destruction.
 */
#include "ulvoxen_app/finding/testing/finding_bed.h"

#include <utility>

#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::finding::bed {

std::optional<std::string> BedDirectory::standingFingerprint(const std::string& peer) {
    const auto found = standing.find(peer);
    if (found == standing.end()) return std::nullopt;
    return found->second;
}

FindingAccessRevision BedDirectory::accessRevision(const std::string& peer) {
    FindingAccessRevision revision;
    revision.localDeviceId = "bed";
    // A peer the test never set gets an entry of 0 here through operator[]. Raising the number
    // changes the revision that scopeOf stamps into a ticket's scope.
    revision.conversation = access[peer];
    return revision;
}

void BedReporter::report(std::exception_ptr error) noexcept {
    try {
        // Rethrowing is the way to reach the message, so the pointer must not be null. Anything
        // not derived from std::exception is kept as "unknown failure".
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        messages.emplace_back(failure.what());
    } catch (...) {
        messages.emplace_back("unknown failure");
    }
}

FindingSearchScope BedTicketIssuer::scopeOf(const std::string& peer, const LocalFindingPermission& permission) {
    return FindingSearchScope{peer, permission.fingerprint(), permission.grant(), permission.revision(),
                              findingAccessStamp(m_directory.accessRevision(peer))};
}

std::optional<std::string> BedTicketIssuer::challenge(const FindingContactPort& port, const FindingControl& query,
                                                      const LocalFindingPermission& permission) {
    if (query.method() != FindingMethod::query) throw ArgumentError(kNotAFindingQuery);
    const auto held = m_permissions.permissionOf(port.peerId);
    // The permission passed in may have been replaced since the caller read it, so it is compared
    // with the one the repository holds now: one passed with revision 3 while the repository holds
    // 4 gets no ticket. The null test on held must stay ahead of the lines that read through it.
    if (!checkHolds(port.allowed) || permission.peer() != port.peerId || permission.fingerprint() != port.fingerprint ||
        !held || held->grant() != permission.grant() || held->revision() != permission.revision() ||
        !m_permissions.allows(port.peerId, port.fingerprint)) {
        return std::nullopt;
    }
    return m_tickets.issue(scopeOf(port.peerId, permission), port.fingerprint, query.id());
}

FindingBedDevice::FindingBedDevice(std::string account, ProtocolClockFunction clock)
    : m_account(std::move(account)),
      m_clock(std::move(clock)),
      m_database(std::make_unique<DatabaseService>(HistoryDatabaseOptions{.configure = {}, .path = ":memory:"})),
      m_store(std::make_unique<FeatureStore>(*m_database)),
      m_tickets(m_clock) {
    // The profile of a bed device counts as current for its whole life.
    const auto current = [] { return true; };
    m_permissions = std::make_unique<FindingPermissionRepository>(m_directory, current, m_account, *m_store);
    m_remote = std::make_unique<FindingRemotePermissions>(m_directory, current, m_account, *m_store);
    m_queries = std::make_unique<FindingPermissionQueries>(m_directory, current, m_clock, m_reporter);
    // The responder keeps a raw pointer to the issuer, so the issuer is built first; the member
    // order in the class also destroys it after the responder.
    m_issuer = std::make_unique<BedTicketIssuer>(*m_permissions, m_directory, m_tickets);
    m_responder =
        std::make_unique<FindingPermissionResponder>(nullptr, m_issuer.get(), m_clock, m_reporter, *m_permissions);
}

// Defaulted here because the header only forward-declares DatabaseService and FeatureStore, and
// unique_ptr needs the complete types to delete them.
FindingBedDevice::~FindingBedDevice() = default;

QCoro::Task<void> FindingBedDevice::open() {
    co_await m_database->open();
    co_await m_permissions->ready();
    co_await m_remote->ready();
}

// Teardown runs from the users to what they use: responder and queries before the ticket book and
// the repositories, and the database last, once both repositories have drained.
QCoro::Task<void> FindingBedDevice::close() {
    co_await m_responder->close();
    co_await m_queries->close();
    m_tickets.close();
    m_permissions->close();
    m_remote->close();
    co_await m_permissions->drained();
    co_await m_remote->drained();
    co_await m_database->closeAndWait();
}

// Links go one way, but a delivery needs both: if A links "b" to B with nameThere "a", B must also
// link "a" to A, because send asks B for portTo("a"). Linking a peer again replaces the old link.
void FindingBedDevice::link(const std::string& peer, FindingBedDevice& other, const std::string& nameThere) {
    m_links[peer] = Link{&other, nameThere};
}

FindingContactPort FindingBedDevice::portTo(const std::string& peer) {
    FindingContactPort port;
    port.peerId = peer;
    port.fingerprint = m_directory.standingFingerprint(peer).value_or(std::string());
    // Throws std::out_of_range for a peer that was never linked. The port copies the link, so
    // later relinking does not affect it, but the other device must outlive its sends.
    const auto link = m_links.at(peer);
    port.allowed = [] { return true; };
    // This coroutine reads link from the closure, so whoever awaits the send must keep the port,
    // or a copy of the function, alive until it ends.
    port.send = [link](FindingControl control, FindingContactPort::Check current) -> QCoro::Task<void> {
        co_await yieldToEventLoop();
        // Checked after the yield, so a change made in between still stops the delivery. The drop
        // is silent: the sender sees a normal return.
        if (current && !current()) co_return;
        auto& there = *link.other;
        // Awaiting the far side means that a failure in its receive is thrown back out of the
        // sender's send.
        co_await there.receive(there.portTo(link.nameThere), std::move(control));
    };
    return port;
}

QCoro::Task<void> FindingBedDevice::receive(FindingContactPort port, FindingControl control) {
    if (const auto routed = m_routes.find(control.method()); routed != m_routes.end()) {
        // The copy keeps the route and its captures alive if unroute() erases the entry while the
        // call is suspended.
        const Route route = routed->second;
        co_await route(std::move(port), std::move(control));
        co_return;
    }
    switch (control.method()) {
        case FindingMethod::permission:
            co_await m_remote->receive(std::move(port), std::move(control));
            break;
        case FindingMethod::status:
            m_statuses.push_back(control);
            m_queries->receive(port, control);
            break;
        case FindingMethod::query:
            co_await m_responder->receive(std::move(port), std::move(control));
            break;
        default:
            throw StateError("Finding bed has no part for this method yet");
    }
}

QCoro::Task<void> FindingBedDevice::announce() {
    for (const auto& permission : m_permissions->pendingAnnouncements()) {
        auto port = portTo(permission->peer());
        // True while the permission is still pending. It is asked by send before delivery and
        // again afterwards, since send returns normally even when it dropped the control; without
        // the second test a dropped one would be marked announced.
        const auto check = [this, permission] {
            const auto pending = m_permissions->pendingAnnouncements();
            return std::find(pending.begin(), pending.end(), permission) != pending.end();
        };
        try {
            co_await port.send(permission->control(), check);
            if (check()) co_await m_permissions->markAnnounced(permission);
        } catch (...) {
            // A failed send leaves its permission unmarked and the loop goes on with the next one.
            // portTo is called outside the try, so an unlinked peer ends the whole run instead.
            m_reporter.report(std::current_exception());
        }
    }
}

}  // namespace ulvox::finding::bed
