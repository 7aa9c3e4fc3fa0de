// The two-device finding bed: each device has its own in-memory history,
// a contact directory the test steers, and the finding parts built in the
// runtime's order (local permissions, remote permissions, then queries,
// responder and ticket book), with a receive that routes incoming controls
// by method as the runtime does. Devices reach each other through contact
// ports whose sends hand the control to the other device on a later turn.
// Later finding parts join the devices here, so one suite grows with them.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/finding/finding_search_tickets.h"
#include "ulvoxen_app/finding/finding_permission_queries.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/finding_remote_permissions.h"

namespace ulvox {
class DatabaseService;
class FeatureStore;
}  // namespace ulvox

namespace ulvox::finding::bed {

class BedDirectory final : public FindingContactDirectory {
public:
    std::optional<std::string> standingFingerprint(const std::string& peer) override;
    FindingAccessRevision accessRevision(const std::string& peer) override;

    std::map<std::string, std::string> standing;
    std::map<std::string, std::uint64_t> access;
};

class BedReporter final : public FindingErrorReporter {
public:
    void report(std::exception_ptr error) noexcept override;
    std::vector<std::string> messages;
};

// The search receiver's ticket issue as the responder's challenge: a ticket
// of the book for the permission's scope while the permission is still the
// repository's and allows the contact.
class BedTicketIssuer final : public FindingChallengeProvider {
public:
    BedTicketIssuer(FindingPermissionRepository& permissions, FindingContactDirectory& directory,
                    FindingSearchTickets& tickets)
        : m_permissions(permissions), m_directory(directory), m_tickets(tickets) {}
    std::optional<std::string> challenge(const FindingContactPort& port, const FindingControl& query,
                                         const LocalFindingPermission& permission) override;
    FindingSearchScope scopeOf(const std::string& peer, const LocalFindingPermission& permission);

private:
    FindingPermissionRepository& m_permissions;
    FindingContactDirectory& m_directory;
    FindingSearchTickets& m_tickets;
};

class FindingBedDevice {
public:
    FindingBedDevice(std::string account, ProtocolClockFunction clock);
    ~FindingBedDevice();
    FindingBedDevice(const FindingBedDevice&) = delete;
    FindingBedDevice& operator=(const FindingBedDevice&) = delete;

    QCoro::Task<void> open();
    QCoro::Task<void> close();

    // Knows `other` as the contact `peer` under the other's fingerprint.
    void link(const std::string& peer, FindingBedDevice& other, const std::string& nameThere);
    FindingContactPort portTo(const std::string& peer);
    // The runtime's routing of incoming controls.
    QCoro::Task<void> receive(FindingContactPort port, FindingControl control);
    // A part joined from outside the bed takes the controls of `method`.
    using Route = std::function<QCoro::Task<void>(FindingContactPort port, FindingControl control)>;
    void route(FindingMethod method, Route route) { m_routes[method] = std::move(route); }
    void unroute(FindingMethod method) { m_routes.erase(method); }
    FeatureStore& store() { return *m_store; }
    const ProtocolClockFunction& clock() const { return m_clock; }
    // Announces every pending permission and marks it announced.
    QCoro::Task<void> announce();

    const std::string& account() const { return m_account; }
    BedDirectory& directory() { return m_directory; }
    BedReporter& reporter() { return m_reporter; }
    FindingPermissionRepository& permissions() { return *m_permissions; }
    FindingRemotePermissions& remote() { return *m_remote; }
    FindingPermissionQueries& queries() { return *m_queries; }
    FindingPermissionResponder& responder() { return *m_responder; }
    FindingSearchTickets& tickets() { return m_tickets; }
    BedTicketIssuer& issuer() { return *m_issuer; }
    // The status controls this device received, in order.
    const std::vector<FindingControl>& statuses() const { return m_statuses; }

private:
    struct Link {
        FindingBedDevice* other = nullptr;
        std::string nameThere;
    };

    std::string m_account;
    ProtocolClockFunction m_clock;
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_store;
    BedDirectory m_directory;
    BedReporter m_reporter;
    FindingSearchTickets m_tickets;
    std::unique_ptr<FindingPermissionRepository> m_permissions;
    std::unique_ptr<FindingRemotePermissions> m_remote;
    std::unique_ptr<FindingPermissionQueries> m_queries;
    std::unique_ptr<BedTicketIssuer> m_issuer;
    std::unique_ptr<FindingPermissionResponder> m_responder;
    std::map<std::string, Link> m_links;
    std::map<FindingMethod, Route> m_routes;
    std::vector<FindingControl> m_statuses;
};

}  // namespace ulvox::finding::bed
