// PrivateInternetGateway: publishes one gift wrap at a time to the relays of
// a contact's route, keeps at most five listening connections on the relays
// where this device receives (in turns of 60 s when there are more pairs),
// waits out a growing delay after a relay fails, and closes everything when
// private internet stops. What listening connections bring goes through
// its inbox.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/private_internet/private_internet_inbox.h"
#include "ulvoxen_app/private_internet/private_internet_route_catalog.h"

namespace ulvox {
class Timer;
class TimerFactory;
}  // namespace ulvox

namespace ulvox::transport {
class PrivateInternetRelay;
}

namespace ulvox::private_internet {

inline constexpr std::size_t kListeningLimit = 5;
inline constexpr std::chrono::seconds kRotation{60};

class PrivateInternetGateway final : public transport::PrivateInternetGateway {
public:
    using SocketOpener = std::function<std::shared_ptr<transport::PrivateInternetSocket>(
        const std::string& address, std::function<bool()> current)>;

    struct Setup {
        std::function<QCoro::Task<bool>(transport::PrivateInternetRouteRef route,
                                        transport::PrivateInternetParcel parcel, transport::PrivateInternetCheck)>
            deliver;
        std::function<QCoro::Task<bool>(transport::PrivateInternetParcel parcel)> admitted;
        std::shared_ptr<PrivateInternetRouteCatalog> catalog;
        std::shared_ptr<const NostrGiftWrap> wrap;
        std::size_t contentLimit = 27396;
        SocketOpener openSocket;
        std::function<bool()> guard;
        std::function<void(const std::string&)> failed;
        TimerFactory* timers = nullptr;
        RandomSource random;
    };

    explicit PrivateInternetGateway(Setup setup);
    ~PrivateInternetGateway() override;

    QCoro::Task<bool> publish(transport::PrivateInternetRouteRef route, NostrEvent wrap,
                              transport::PrivateInternetCheck admitted) override;
    void reconcile() override;
    void cancelPublicationIfRetired() override;
    QCoro::Task<void> close() override;

    PrivateInternetInbox& inbox() { return *m_inbox; }
    std::size_t listening() const { return m_listening.size(); }
    // When the relay may be tried again, if it failed before.
    std::optional<ProtocolTime> retryAt(const std::string& address) const;

private:
    struct ReceiveRoute {
        RouteRef route;
        ReservationRef reservation;
    };
    using ReceiveRouteRef = std::shared_ptr<const ReceiveRoute>;
    struct Listening;
    struct Retry {
        int attempts = 0;
        ProtocolTime retryAt;
    };

    bool owns(const RouteRef& route) const;
    ProtocolTime now() const;
    ReceiveRouteRef receiver(const std::string& key) const;
    ReservationRef reservationFor(const RouteRef& route);
    QCoro::Task<bool> publishing(RouteRef route, NostrEvent wrap, transport::PrivateInternetCheck admitted);
    QCoro::Task<void> listen(std::string key, std::string address, ReceiveRouteRef receive, bool rotated);
    void failed(const std::string& address);
    void track(std::function<QCoro::Task<void>()> work);
    void retire(std::shared_ptr<transport::PrivateInternetRelay> relay);
    bool waiting(const std::string& address) const;

    Setup m_setup;
    std::unique_ptr<PrivateInternetInbox> m_inbox;
    std::map<std::string, ReceiveRouteRef> m_receivers;
    std::map<std::pair<std::string, std::string>, std::shared_ptr<Listening>> m_listening;
    std::map<std::string, Retry> m_retries;
    std::map<std::uint64_t, SharedResult<void>> m_tracked;
    std::uint64_t m_nextTracked = 0;
    std::shared_ptr<transport::PrivateInternetRelay> m_publication;
    std::optional<SharedResult<bool>> m_publishing;
    std::uint64_t m_cursor = 0;
    bool m_closing = false;
    std::optional<SharedResult<void>> m_closed;
};

}  // namespace ulvox::private_internet
