// TransportHookup: the transport service's companion that connects it to
// the rest of the application once it is registered: it follows the
// platform's discovery service, the login's permission and profile, the
// contact access, community and blocking policies, the LAN transport's new
// sessions and the mesh router's changes, and decides what each change
// means for the transport. Observers fire on changes only. Eligibility
// changes run strictly in order on one chain, route changes one at a time
// and at most once per turn of the event loop, and profile changes are
// re-announced once per 500 ms.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"

class QObject;

namespace ulvox {

class Timer;

namespace transport {

struct TransportLifeContext;

class TransportHookup {
public:
    static constexpr std::chrono::milliseconds kAnnounceDebounce{500};
    static constexpr const char* kBlocked = "Blocked";
    static constexpr const char* kProfileBroadcastUnavailable = "Profile broadcast unavailable: ";
    static constexpr const char* kRouteRefreshFailed = "Mesh route refresh failed: ";

    explicit TransportHookup(TransportLifeContext& context);
    ~TransportHookup();

    // Installs every observer and subscription, then maintains the
    // introductions once. Returns at once.
    void install();
    bool installed() const { return m_installed; }

    // Teardown, in the disposal's order.
    void cancelAnnounceDebounce();
    bool announceDebounceArmed() const;
    SharedResult<void> eligibilityDrained() const { return m_eligibility.drained(); }
    void cancelDiscoveryChanges();
    void disposeObservers();
    void cancelLanSessions();
    void cancelMeshChanges();

private:
    void radioStateChanged();
    void contactRestrictionChanged();
    void communicationPermissionChanged();
    void hiddenContentChanged();
    void ownProfileChanged();
    void routesChanged();
    void queueRouteRefresh();
    void blockedPeersChanged();
    QCoro::Task<void> eligibilityStep(bool allowed);
    QCoro::Task<void> announceProfile();
    QCoro::Task<void> refreshRoutes();
    template <typename Cell, typename Reaction>
    void observe(Cell& cell, Reaction reaction);

    TransportLifeContext& m_context;
    bool m_installed = false;
    std::function<void()> m_discoveryChanges;
    std::function<void()> m_lanSessions;
    std::function<void()> m_meshChanges;
    std::vector<std::unique_ptr<QPropertyNotifier>> m_observers;
    std::unique_ptr<QPropertyNotifier> m_blacklistObserver;
    std::unique_ptr<Timer> m_announceDebounce;
    OperationChain m_eligibility;
    OperationChain m_routeChanges;
    // A route refresh is asked for the next turn or queued on
    // m_routeChanges, and has not started yet.
    bool m_routeRefreshWaiting = false;
    // The context of the next turn's route refresh: it goes with the
    // subscription to the router's changes.
    std::unique_ptr<QObject> m_routeTurn;
};

}  // namespace transport
}  // namespace ulvox
