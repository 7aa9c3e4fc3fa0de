// PrivateInternetRouteCatalog: per contact at most one pending route (this
// device's proposal sent, the contact's not yet accepted) and one active
// route, persisted as feature records with their two private keys in the
// deferred-prekey vault. Every change runs as a job of one chain; the
// queries read the maps as they stand. Routes live seven days and leave
// with their keys: retired silently, or withdrawn, in which case a record
// stays until the contact has been told or it expires.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvoxen_app/private_internet/private_internet_route.h"

namespace ulvox {
class DeferredPrekeyStorage;
class FeatureStore;
}  // namespace ulvox

namespace ulvox::private_internet {

inline constexpr const char* kRoutesNamespacePrefix = "private_internet_v1:";
inline constexpr const char* kInvalidRelationshipConfirmation = "Invalid relationship confirmation";
inline constexpr const char* kMissingOriginalRelayProposal = "Missing original relay proposal";
inline constexpr const char* kInvalidOriginalRelayProposal = "Invalid original relay proposal";
inline constexpr const char* kInvalidInternetRouteRecord = "Invalid Internet route record";

using RandomSource = std::function<void(std::span<std::uint8_t>)>;
using Check = std::function<bool()>;

class PrivateInternetRouteCatalog final : public transport::PrivateInternetRouteCatalog {
public:
    struct Setup {
        std::string account;
        std::vector<std::string> defaultRelays;
        ProtocolClockFunction clock;
        std::function<std::optional<std::string>()> configuredRelay;
        std::function<bool(const std::string& contact)> contactCurrent;
        std::shared_ptr<const PrivateInternetCurve> curve;
        FeatureStore* store = nullptr;
        DeferredPrekeyStorage* vault = nullptr;
        std::string vaultScope;
        RandomSource random;
    };

    explicit PrivateInternetRouteCatalog(Setup setup);
    ~PrivateInternetRouteCatalog() override;

    // --- jobs
    QCoro::Task<void> restore() override;
    QCoro::Task<RouteRef> reserve(std::string contact, Check current, std::optional<std::vector<std::string>> relays);
    QCoro::Task<RouteRef> confirm(RouteRef route, PrivateInternetProposal remote,
                                  PrivateInternetConfirmation confirmation, Check current);
    QCoro::Task<void> discard(RouteRef route);
    QCoro::Task<void> withdraw(std::string contact) override;
    QCoro::Task<void> withdraw(std::string contact, std::optional<std::string> remoteId);
    QCoro::Task<std::vector<PrivateInternetWithdrawal>> withdrawals(std::string contact);
    QCoro::Task<void> acknowledgeWithdrawal(PrivateInternetWithdrawal withdrawal);
    QCoro::Task<void> maintain();
    QCoro::Task<std::optional<SecretBytes>> borrowKey(transport::PrivateInternetRouteRef route,
                                                      transport::PrivateInternetCheck current,
                                                      bool receiving) override;
    QCoro::Task<void> close() override;

    // --- queries
    bool owns(const transport::PrivateInternetRouteRef& route) const override;
    transport::PrivateInternetRouteRef active(const std::string& contact) const override;
    RouteRef activeRoute(const std::string& contact) const;
    RouteRef pendingRoute(const std::string& contact) const;
    std::vector<RouteRef> activeRoutes() const;
    std::vector<std::string> offeredRelays() const override;
    std::vector<std::string> contactsOffering(const std::string& relay) const override;

    const std::string& nameSpace() const { return m_nameSpace; }
    const std::shared_ptr<const PrivateInternetCurve>& curve() const { return m_setup.curve; }
    const std::vector<std::string>& defaultRelays() const { return m_setup.defaultRelays; }
    ProtocolTime now() const { return m_setup.clock(); }
    bool closed() const { return m_closed; }
    // The vault slot of a proposal's key.
    std::string slot(const std::string& proposalId, bool receiving) const;

private:
    struct Retirement {
        RouteRef route;
        bool withdrawn = false;
    };

    template <typename Job>
    auto job(Job work);
    bool allowed(const std::string& relay) const;
    bool relaysAllowed(const std::vector<std::string>& relays) const;
    RouteRef known(const transport::PrivateInternetRouteRef& route) const;
    QCoro::Task<void> retire(RouteRef route, bool withdrawn);
    // By value: a coroutine outlives the caller's temporaries, and the real
    // vault suspends on its worker before the name is read again.
    QCoro::Task<void> storeKey(std::string slotName, const SecretBytes& key);
    QCoro::Task<std::optional<SecretBytes>> readKey(std::string proposalId, std::string publicKey,
                                                    bool receiving);
    QCoro::Task<void> removeKeys(std::string proposalId);
    std::string record(const PrivateInternetRoute& route, const char* state) const;
    RouteRef decode(const std::string& id, const Value& data) const;

    Setup m_setup;
    std::string m_nameSpace;
    std::map<std::string, RouteRef> m_active;
    std::vector<std::string> m_activeOrder;
    std::map<std::string, RouteRef> m_pending;
    std::map<std::string, Retirement> m_retirements;
    OperationChain m_jobs;
    bool m_closed = false;
};

}  // namespace ulvox::private_internet
