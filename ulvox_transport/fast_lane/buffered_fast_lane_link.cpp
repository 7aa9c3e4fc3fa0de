/*
 * Passes frames from the inner link to whoever listens to received, and queues them in m_held
 * while nobody does. Connecting a listener schedules a flush, which replays the queue in arrival
 * order before the end of the stream is announced. Writes and readiness go straight to the inner
 * link.
 */
#include "ulvox_transport/fast_lane/buffered_fast_lane_link.h"

#include <QCoroTask>
#include <QMetaMethod>

#include "ulvox_transport/fast_lane/fast_lane_log.h"

namespace ulvox {

BufferedFastLaneLink::BufferedFastLaneLink(std::shared_ptr<FrameLink> inner) : m_inner(std::move(inner)) {
    QObject::connect(m_inner.get(), &FrameLink::received, this, [this](const FrameLinkItem& item) { onItem(item); });
    QObject::connect(m_inner.get(), &FrameLink::ended, this, [this] { onEnded(); });
    // An inner link that ended earlier will not signal it again, so the end is noted here.
    if (m_inner->hasEnded()) m_innerEnded = true;
}

BufferedFastLaneLink::~BufferedFastLaneLink() = default;

bool BufferedFastLaneLink::listened() const {
    return isSignalConnected(QMetaMethod::fromSignal(&FrameLink::received));
}

void BufferedFastLaneLink::onItem(const FrameLinkItem& item) {
    // While older frames are still queued a new one joins them, or it would overtake them.
    if (listened() && m_held.empty()) {
        Q_EMIT received(item);
        return;
    }
    // The 65th waiting frame is dropped and closes the inner link; the 64 held stay available.
    if (m_held.size() >= kMaxHeldFrames) {
        qCDebug(lcFastLane, "fast link closed: too many frames before anyone listened");
        [[maybe_unused]] auto closing = m_inner->close();
        return;
    }
    m_held.push_back(item);
}

void BufferedFastLaneLink::onEnded() {
    m_innerEnded = true;
    // With frames held and no listener the end waits for connectNotify(), so it does not arrive
    // ahead of them.
    if (m_held.empty() || listened()) {
        flush();
        endStream();
    }
}

void BufferedFastLaneLink::connectNotify(const QMetaMethod& signal) {
    if (signal != QMetaMethod::fromSignal(&FrameLink::received)) return;
    // After the connection is complete, so the new listener hears them.
    QMetaObject::invokeMethod(
        this,
        [this] {
            flush();
            if (m_innerEnded) endStream();
        },
        Qt::QueuedConnection);
}

void BufferedFastLaneLink::flush() {
    // Asked on each turn because a handler may disconnect; what remains stays queued.
    while (!m_held.empty() && listened()) {
        const FrameLinkItem item = std::move(m_held.front());
        // Removed before the emit, so a nested flush cannot deliver it twice.
        m_held.erase(m_held.begin());
        Q_EMIT received(item);
    }
}

QCoro::Task<void> BufferedFastLaneLink::write(Bytes frame) {
    auto writing = m_inner->write(std::move(frame));
    co_await writing;
}

QCoro::Task<void> BufferedFastLaneLink::close() {
    auto closing = m_inner->close();
    co_await closing;
}

QCoro::Task<void> BufferedFastLaneLink::ready() {
    auto waiting = m_inner->ready();
    co_await waiting;
}

bool BufferedFastLaneLink::isReady() const { return m_inner->isReady(); }
bool BufferedFastLaneLink::canWriteNow() const { return m_inner->canWriteNow(); }
void BufferedFastLaneLink::writeNow(Bytes frame) { m_inner->writeNow(std::move(frame)); }

}  // namespace ulvox
