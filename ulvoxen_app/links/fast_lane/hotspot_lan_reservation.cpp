/*
 * Runs the LAN pause as one shared attempt: the first pause() starts begin(), and hostInvitation()
 * and close() wait for that same result before they use the handle it stores. A close sets
 * m_closed before its first wait, so code that resumes from a wait looks at the flag again. The
 * handle is released in runClose() alone.
 */
#include "ulvoxen_app/links/fast_lane/hotspot_lan_reservation.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_invitation_host.h"
#include "ulvox_transport/lan/lan_transport.h"

namespace ulvox {

HotspotLanReservation::HotspotLanReservation(LanTransport& lan, Hook onPaused, Hook onResumed)
    : m_lan(lan), m_onPaused(std::move(onPaused)), m_onResumed(std::move(onResumed)) {}

HotspotLanReservation::~HotspotLanReservation() = default;

QCoro::Task<void> HotspotLanReservation::pause() {
    if (m_closed) throw StateError(kLanReservationClosed);
    // The result stays stored even if it failed, so a later call gets the same failure and starts
    // no new attempt.
    if (!m_pause) m_pause = SharedResult<void>::fromTask(begin());
    const SharedResult<void> pausing = *m_pause;
    co_await pausing;
}

QCoro::Task<void> HotspotLanReservation::begin() {
    auto pausing = m_lan.pauseForTemporaryNetwork();
    m_handle = co_await pausing;
    // A close that came meanwhile releases the handle itself.
    if (m_closed) co_return;
    auto telling = m_onPaused();
    co_await telling;
}

QCoro::Task<std::shared_ptr<LanInvitationHost>> HotspotLanReservation::hostInvitation(
    std::shared_ptr<AppInvitation> invitation, LanInvitationHostOptions options) {
    if (m_closed || !m_pause) throw StateError(kTemporaryNetworkNotReserved);
    const SharedResult<void> pausing = *m_pause;
    co_await pausing;
    // Asked again because a close may have started during the wait above.
    if (m_closed || !m_handle) throw StateError(kTemporaryNetworkReservationEnded);
    const std::shared_ptr<LanHostingPause> handle = m_handle;
    auto hosting = handle->hostInvitation(std::move(invitation), std::move(options));
    auto hosted = co_await hosting;
    co_return hosted;
}

QCoro::Task<void> HotspotLanReservation::close() {
    const SharedResult<void> closing = m_close.run([this] { return runClose(); });
    co_await closing;
}

QCoro::Task<void> HotspotLanReservation::runClose() {
    m_closed = true;
    if (m_pause) {
        const SharedResult<void> pausing = *m_pause;
        try {
            co_await pausing;
        } catch (const std::exception&) {
            // A pause that failed holds nothing to release.
        }
    }
    // The handle decides here, not the outcome of the pause: if m_onPaused threw, the handle was
    // already stored and still has to be released.
    if (!m_handle || m_released) co_return;
    const std::shared_ptr<LanHostingPause> handle = m_handle;
    handle->release();
    auto resuming = m_onResumed();
    co_await resuming;
    // Set last, so a throw from m_onResumed leaves it false and a later close releases and resumes
    // again.
    m_released = true;
}

}  // namespace ulvox
