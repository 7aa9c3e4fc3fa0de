// The session's link of a LAN peer that owns its socket, and the rules of its
// opening and consent.
#include "ulvox_transport/lan/lan_peer_link.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/lan/lan_log.h"
#include "ulvox_transport/link/web_socket_frame_link.h"

namespace ulvox {

// Frames and the end of the stream are relayed from the inner link, while closing goes through the
// callback given here. The link may have ended before these connections were made, so hasEnded()
// is asked afterwards; without that, a session over a dead link could wait for an end that has
// already passed.
LanPeerLink::LanPeerLink(FrameLink& inner, const char* retired, std::function<bool()> live,
                         std::function<SharedResult<void>()> closeSocket)
    : m_inner(&inner), m_retired(retired), m_live(std::move(live)), m_closeSocket(std::move(closeSocket)) {
    QObject::connect(&inner, &FrameLink::received, this, [this](const FrameLinkItem& item) { Q_EMIT received(item); });
    QObject::connect(&inner, &FrameLink::ended, this, [this] { endStream(); });
    if (inner.hasEnded()) endStreamLater();
}

QCoro::Task<void> LanPeerLink::write(Bytes frame) {
    // Both a peer that is no longer live and an inner link already destroyed (the QPointer is then
    // null) give the same error, the peer's own message.
    if (!m_live() || !m_inner) throw StateError(m_retired);
    auto writing = m_inner->write(std::move(frame));
    co_await std::move(writing);
}

QCoro::Task<void> LanPeerLink::close() {
    // The inner link is not touched, so this works even after it has been destroyed.
    auto closing = m_closeSocket();
    co_await closing;
}

QCoro::Task<void> LanPeerLink::ready() {
    if (!m_inner) throw StateError(kFrameLinkClosed);
    auto waiting = m_inner->ready();
    co_await std::move(waiting);
}

bool LanPeerLink::isReady() const { return m_inner && m_inner->isReady(); }

QCoro::Task<void> lanOpenOrRetire(std::function<QCoro::Task<void>()> steps, std::function<void()> retire) {
    std::exception_ptr failure;
    try {
        // `steps` is taken by value, so the closure and its captures stay in this frame for as
        // long as the coroutine it started needs them.
        auto running = steps();
        co_await std::move(running);
    } catch (const OperationCancelled&) {
        // Handlers are tried in order: this one must stand before the catch-all, or a cancellation
        // would retire the peer.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        retire();
        std::rethrow_exception(failure);
    }
}

QCoro::Task<void> lanCloseSocket(WebSocketFrameLink& socket, bool opened) {
    // A QCoro task starts running when it is called, so the close is under way before `opened` is
    // looked at. Returning early drops only the wait for it.
    auto closing = socket.close();
    if (!opened) co_return;
    co_await std::move(closing);
}

QCoro::Task<void> lanConsentOrRetire(std::function<QCoro::Task<void>()> consenting, const char* what,
                                     std::function<void()> retire) {
    try {
        auto running = consenting();
        co_await std::move(running);
    } catch (const OperationCancelled&) {
        throw;
    } catch (const std::exception& error) {
        qCDebug(lcLan) << what << error.what();
        retire();
    }
}

}  // namespace ulvox
