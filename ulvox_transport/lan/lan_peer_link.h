// What the LAN peers that own their socket (a fixed group's peer, a live
// video's peer) share: the session's link over the socket, the rules of their
// opening and consent, and their leaving the transport's table.
//
// LanPeerLink passes the inner link's frames on, writes only while the peer
// is live, and closing closes the peer's socket rather than the inner link,
// so the peer decides how its socket ends.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/link/frame_link.h"

namespace ulvox {

class WebSocketFrameLink;

class LanPeerLink final : public FrameLink {
public:
    // `retired` is the StateError message of a write once the peer is no
    // longer live; it must outlive the link (the peers pass their constants).
    LanPeerLink(FrameLink& inner, const char* retired, std::function<bool()> live,
                std::function<SharedResult<void>()> closeSocket);

    QCoro::Task<void> write(Bytes frame) override;
    QCoro::Task<void> close() override;
    QCoro::Task<void> ready() override;
    bool isReady() const override;

private:
    QPointer<FrameLink> m_inner;
    const char* m_retired;
    std::function<bool()> m_live;
    std::function<SharedResult<void>()> m_closeSocket;
};

// Runs a peer's opening: a failure other than cancellation retires the peer
// (through `retire`) and is raised.
QCoro::Task<void> lanOpenOrRetire(std::function<QCoro::Task<void>()> steps, std::function<void()> retire);
// Runs a peer's consent: a failure other than cancellation is logged after
// `what` and retires the peer; it goes no further, the peer being over.
QCoro::Task<void> lanConsentOrRetire(std::function<QCoro::Task<void>()> consenting, const char* what,
                                     std::function<void()> retire);

// Closes a peer's socket: awaited once the socket was opened; one never
// opened only starts closing, since nothing would ever end that close.
QCoro::Task<void> lanCloseSocket(WebSocketFrameLink& socket, bool opened);

// Drops a released peer from the transport's table. The release calling this
// may hold the peer's last reference, so that reference goes from the event
// loop, after the release has returned.
template <typename Peer>
void lanDropReleasedPeer(QObject* transport, std::map<Peer*, std::shared_ptr<Peer>>& peers, Peer* peer) {
    const auto found = peers.find(peer);
    if (found == peers.end()) return;
    auto released = std::move(found->second);
    peers.erase(found);
    QMetaObject::invokeMethod(transport, [released] {}, Qt::QueuedConnection);
}

}  // namespace ulvox
