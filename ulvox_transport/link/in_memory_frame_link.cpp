// In-memory frame link pairs: queued delivery, hooks and close in both directions.
#include "ulvox_transport/link/in_memory_frame_link.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> InMemoryFrameLink::createPair() {
    std::unique_ptr<InMemoryFrameLink> first(new InMemoryFrameLink());
    std::unique_ptr<InMemoryFrameLink> second(new InMemoryFrameLink());
    first->m_peer = second.get();
    second->m_peer = first.get();
    return {std::move(first), std::move(second)};
}

InMemoryFrameLink::~InMemoryFrameLink() {
    if (!m_closed && m_peer) {
        QPointer<InMemoryFrameLink> peer = m_peer;
        QMetaObject::invokeMethod(peer, [peer] { if (peer) peer->peerClosed(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<void> InMemoryFrameLink::write(Bytes frame) {
    send(FrameLinkItem(std::move(frame)));
    co_return;
}

void InMemoryFrameLink::writeText(std::string text) { send(FrameLinkItem(std::move(text))); }

void InMemoryFrameLink::send(FrameLinkItem item) {
    if (m_closed || hasEnded()) throw StateError(kFrameLinkClosed);
    ++m_itemsWritten;
    std::vector<FrameLinkItem> travelling;
    if (m_hook) {
        travelling = m_hook(std::move(item));
    } else {
        travelling.push_back(std::move(item));
    }
    if (!m_peer) return;  // the peer is gone; its end notice is on its way
    QPointer<InMemoryFrameLink> peer = m_peer;
    for (auto& each : travelling) {
        QMetaObject::invokeMethod(
            peer, [peer, each = std::move(each)] { if (peer) peer->deliver(each); }, Qt::QueuedConnection);
    }
}

void InMemoryFrameLink::deliver(const FrameLinkItem& item) {
    if (m_closed || hasEnded()) return;
    Q_EMIT received(item);
}

void InMemoryFrameLink::peerClosed() {
    m_closed = true;
    m_peer = nullptr;
    endStream();
}

QCoro::Task<void> InMemoryFrameLink::close() {
    if (!m_closed) {
        m_closed = true;
        if (m_peer) {
            QPointer<InMemoryFrameLink> peer = m_peer;
            // Queued behind the items already on their way to the peer.
            QMetaObject::invokeMethod(peer, [peer] { if (peer) peer->peerClosed(); }, Qt::QueuedConnection);
            m_peer = nullptr;
        }
        endStreamLater();
    }
    co_return;
}

QCoro::Task<void> InMemoryFrameLink::ready() {
    if (m_closed || hasEnded()) throw StateError(kFrameLinkClosed);
    co_return;
}

bool InMemoryFrameLink::isReady() const { return !m_closed && !hasEnded(); }

}  // namespace ulvox
