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
    releaseWrites();
    if (!m_closed && m_peer) {
        QPointer<InMemoryFrameLink> peer = m_peer;
        QMetaObject::invokeMethod(peer, [peer] { if (peer) peer->peerClosed(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<void> InMemoryFrameLink::write(Bytes frame) {
    // Every held writer waits for the same release, then goes on in the
    // order it was resumed in, which is its order of arrival.
    QPointer<InMemoryFrameLink> self(this);
    while (m_writeHold) {
        const auto hold = m_writeHold;
        co_await *hold;
        // Destroying the end lets its held writers go, into this error.
        if (!self) throw StateError(kFrameLinkClosed);
    }
    send(FrameLinkItem(std::move(frame)));
}

bool InMemoryFrameLink::canWriteNow() const { return !m_writeHold && !m_closed && !hasEnded(); }

void InMemoryFrameLink::writeNow(Bytes frame) { send(FrameLinkItem(std::move(frame))); }

void InMemoryFrameLink::holdWrites() {
    if (!m_writeHold) m_writeHold = std::make_shared<SharedResult<void>>();
}

void InMemoryFrameLink::releaseWrites() {
    if (const auto hold = std::exchange(m_writeHold, nullptr)) hold->complete();
}

void InMemoryFrameLink::writeText(std::string text) { send(FrameLinkItem(std::move(text))); }

void InMemoryFrameLink::send(FrameLinkItem item) {
    if (m_closed || hasEnded()) throw StateError(kFrameLinkClosed);
    ++m_itemsWritten;
    if (!m_hook) {
        if (m_peer) post(std::move(item));
        return;
    }
    std::vector<FrameLinkItem> travelling = m_hook(std::move(item));
    // The peer may be gone; its end notice is on its way.
    for (auto& each : travelling) {
        if (m_peer) post(std::move(each));
    }
}

void InMemoryFrameLink::post(FrameLinkItem item) {
    QPointer<InMemoryFrameLink> peer = m_peer;
    QMetaObject::invokeMethod(
        peer, [peer, item = std::move(item)] { if (peer) peer->deliver(item); }, Qt::QueuedConnection);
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
