// Holds the local network for a temporary Wi-Fi network: pauses the LAN
// transport's own hosting (and with it the DNS-SD announcement), tells the
// owner so, can host an application invitation on the temporary network
// while the pause lasts, and at the end releases the pause and lets the
// owner resume hosting. A close that failed leaves the pause in place and a
// later close releases it again.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class AppInvitation;
class LanHostingPause;
class LanInvitationHost;
class LanTransport;
struct LanInvitationHostOptions;

inline constexpr const char* kLanReservationClosed = "LAN reservation closed";
inline constexpr const char* kTemporaryNetworkNotReserved = "Temporary network not reserved";
inline constexpr const char* kTemporaryNetworkReservationEnded = "Temporary network reservation ended";

class HotspotLanReservation {
public:
    using Hook = std::function<QCoro::Task<void>()>;

    HotspotLanReservation(LanTransport& lan, Hook onPaused, Hook onResumed);
    HotspotLanReservation(const HotspotLanReservation&) = delete;
    HotspotLanReservation& operator=(const HotspotLanReservation&) = delete;
    ~HotspotLanReservation();

    // StateError "LAN reservation closed" once closed; the LAN transport's
    // "Local network is in use" while it carries anything.
    QCoro::Task<void> pause();
    QCoro::Task<std::shared_ptr<LanInvitationHost>> hostInvitation(std::shared_ptr<AppInvitation> invitation,
                                                                  LanInvitationHostOptions options);
    QCoro::Task<void> close();

    bool isClosed() const { return m_closed; }
    bool isReleased() const { return m_released; }

private:
    QCoro::Task<void> begin();
    QCoro::Task<void> runClose();

    LanTransport& m_lan;
    Hook m_onPaused;
    Hook m_onResumed;
    std::shared_ptr<LanHostingPause> m_handle;
    std::optional<SharedResult<void>> m_pause;
    SingleFlight<void> m_close;
    bool m_closed = false;
    bool m_released = false;
};

}  // namespace ulvox
