// PrivateInternetAgreements: the agreement between this device and each
// contact inside the contact's secure session. It reserves this device's
// route, sends its proposal, takes the contact's, holds a proposal that
// names relays outside the defaults for the user's review, exchanges
// confirmations and hands the agreed pair to the route catalog. Nothing is
// sent before the user agrees; every wait is followed by a fresh check, and
// a cancelled attempt stops its deliveries and discards its pending route.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"

namespace ulvox::private_internet {

inline constexpr const char* kConflictingProposal = "Conflicting original Internet proposal";

class PrivateInternetAgreements final : public transport::PrivateInternetAgreements {
public:
    struct Setup {
        std::vector<std::string> defaultRelays;
        std::shared_ptr<PrivateInternetRouteCatalog> catalog;
        std::function<void()> changed;
        std::function<bool()> enabled;
        std::function<void(const std::string&)> warn;
        // Whether the binding's session negotiated private internet; absent,
        // the session itself answers.
        std::function<bool(const transport::PrivateInternetNoiseBinding&)> negotiated;
    };

    explicit PrivateInternetAgreements(Setup setup);
    ~PrivateInternetAgreements() override;

    transport::PrivateInternetRouteCatalog& catalog() const override { return *m_setup.catalog; }
    QCoro::Task<void> request(transport::PrivateInternetNoiseBinding binding, transport::PrivateInternetCheck approval,
                              std::optional<std::string> reviewedId) override;
    QCoro::Task<void> receive(transport::PrivateInternetNoiseBinding binding, Bytes bytes) override;
    QCoro::Task<void> sendWithdrawals(transport::PrivateInternetNoiseBinding binding) override;
    QCoro::Task<void> withdraw(std::string contact) override;
    void sessionClosed(const std::string& contact, const SecureSession& session) override;
    bool requestedByPeer(const std::string& contact) const override;
    bool waitingForPeer(const std::string& contact) const override;
    std::optional<transport::PrivateInternetProposal> relayProposalToReview(const std::string& contact) const override;
    // The proposal itself, as the sheet's review names it.
    std::optional<PrivateInternetProposal> proposalToReview(const std::string& contact) const;
    QCoro::Task<void> close() override;

    // Tracked jobs still running.
    std::size_t trackedCount() const { return m_tracked.size(); }

private:
    struct Attempt;
    using AttemptRef = std::shared_ptr<Attempt>;

    bool available(const transport::PrivateInternetNoiseBinding& binding) const;
    bool current(const AttemptRef& attempt) const;
    std::optional<PrivateInternetProposal> toReview(const Attempt& attempt) const;
    AttemptRef attemptFor(const transport::PrivateInternetNoiseBinding& binding);
    AttemptRef currentAttempt(const std::string& contact) const;
    void cancel(const AttemptRef& given, bool discarding = true);
    SharedResult<void> track(std::function<QCoro::Task<void>()> work);
    QCoro::Task<void> send(AttemptRef attempt, const PrivateInternetSignal& signal, Check check);
    SharedResult<void> advance(AttemptRef attempt);
    QCoro::Task<void> step(AttemptRef attempt);
    bool confirmsPair(const Attempt& attempt) const;
    void changed();
    void warn(const std::string& text) const;

    Setup m_setup;
    std::map<std::string, AttemptRef> m_attempts;
    std::map<std::uint64_t, SharedResult<void>> m_tracked;
    std::uint64_t m_nextTracked = 0;
    bool m_closed = false;
};

}  // namespace ulvox::private_internet
