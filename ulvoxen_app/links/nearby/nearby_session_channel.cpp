// Nearby session channel: the write chain, reassembly and ordered delivery.
#include "ulvoxen_app/links/nearby/nearby_session_channel.h"

#include <limits>

#include <QCoroTask>
#include <QLoggingCategory>
#include <QMetaMethod>
#include <QPointer>

#include "ulvox_protocol/errors.h"

namespace ulvox {

namespace {
Q_LOGGING_CATEGORY(nearbyChannelLog, "ulvox.nearby.channel")
}  // namespace

NearbySessionChannel::NearbySessionChannel(CloseEndpoint closeEndpoint, SendPayload send, QObject* parent)
    : FrameLink(parent), m_closeEndpoint(std::move(closeEndpoint)), m_send(std::move(send)) {}

// Pending coroutines hold a weak reference to m_alive and test expired(), which turns true once
// this object's members are destroyed.
NearbySessionChannel::~NearbySessionChannel() { *m_alive = false; }

QCoro::Task<void> NearbySessionChannel::write(Bytes frame) {
    auto writing = writeBinary(std::move(frame));
    co_await std::move(writing);
}

// The frame waits its turn in m_writes, so its fragments go out only after the earlier writes have
// ended. The caller awaits a local result and touches no member after that.
QCoro::Task<void> NearbySessionChannel::writeBinary(Bytes frame, std::function<bool()> current) {
    const std::weak_ptr<bool> alive = m_alive;
    SharedResult<void> result = m_writes.run(
        [this, alive, frame = std::move(frame), current = std::move(current)]() mutable -> QCoro::Task<void> {
            // A queued turn can start after the channel is gone, so this test must come before any
            // use of this.
            if (alive.expired()) throw StateError(kClosedOrOversized);
            auto sending = sendFrame(std::move(frame), std::move(current));
            co_await std::move(sending);
        });
    co_await result;
}

QCoro::Task<void> NearbySessionChannel::sendFrame(Bytes frame, std::function<bool()> current) {
    // Sequence numbers are 32 bits wide; a channel that used them all
    // takes no more frames rather than reuse one the peer already had.
    if (m_closed || frame.size() > NearbyFragments::kMaxFrame ||
        m_nextOutgoing > std::numeric_limits<std::uint32_t>::max()) {
        throw StateError(kClosedOrOversized);
    }
    if (frame.empty()) co_return;
    // The number is taken before the first fragment leaves and is not given back when a send
    // fails, so no later frame carries it again.
    const auto sequence = static_cast<std::uint32_t>(m_nextOutgoing++);
    const std::uint16_t count = NearbyFragments::countFor(frame.size());
    const std::weak_ptr<bool> alive = m_alive;
    for (std::uint16_t index = 0; index < count; ++index) {
        Bytes fragment = NearbyFragments::fragment(sequence, frame, index);
        // Asked before each fragment and not once per frame, because the answer can change while
        // the previous send is awaited.
        if (current && !current()) throw StateError(kAuthorizationEnded);
        auto sending = m_send(std::move(fragment));
        co_await std::move(sending);
        // The channel may be destroyed during the send; the next round would read m_send through a
        // dead object.
        if (alive.expired()) co_return;
    }
}

// An exception from the assembler leaves here before drain() runs, so it reaches the caller and
// not the delivery error path.
void NearbySessionChannel::receive(ByteView payload) {
    if (m_closed) return;
    m_assembler.receive(payload);
    drain();
}

bool NearbySessionChannel::listening() const {
    static const QMetaMethod receivedSignal = QMetaMethod::fromSignal(&FrameLink::received);
    return isSignalConnected(receivedSignal);
}

void NearbySessionChannel::connectNotify(const QMetaMethod& signal) {
    FrameLink::connectNotify(signal);
    // Qt calls this from within connect(), so delivery is queued and the connecting code finishes
    // its own setup first.
    if (signal == QMetaMethod::fromSignal(&FrameLink::received)) scheduleDrain();
}

void NearbySessionChannel::pause() { m_paused = true; }

void NearbySessionChannel::resume() {
    if (!m_paused) return;
    m_paused = false;
    scheduleDrain();
}

void NearbySessionChannel::scheduleDrain() {
    QPointer<NearbySessionChannel> self(this);
    // Surplus queued drains do no harm: one that finds no frame, a pause or a running loop simply
    // ends.
    QMetaObject::invokeMethod(this, [self] { if (self) self->drain(); }, Qt::QueuedConnection);
}

void NearbySessionChannel::drain() {
    // A listener that writes or receives again from inside its handler must
    // not start a second delivery loop; the running one picks the frames up.
    if (m_closed || m_draining) return;
    m_draining = true;
    const std::weak_ptr<bool> alive = m_alive;
    try {
        // All three conditions are read again for each frame, since a listener may close, pause or
        // disconnect. A frame leaves the assembler only when it can be delivered at once.
        while (!m_closed && !m_paused && listening()) {
            std::optional<Bytes> frame = m_assembler.takeNext();
            if (!frame) break;
            Q_EMIT received(FrameLinkItem(std::move(*frame)));
            // A listener may destroy the channel; not even m_draining may be written then.
            if (alive.expired()) return;
        }
    } catch (const std::exception& error) {
        if (alive.expired()) return;
        m_draining = false;
        // The stream's end tells the listener; the reason is only logged.
        qCWarning(nearbyChannelLog) << "Nearby frame delivery failed:" << error.what();
        // drain() cannot await, so m_tasks owns the closing coroutine.
        m_tasks.start([this]() -> QCoro::Task<void> {
            try {
                auto closing = close();
                co_await std::move(closing);
            } catch (const std::exception&) {
                // The endpoint may already be gone; the channel is closed.
            }
        });
        return;
    }
    m_draining = false;
}

QCoro::Task<void> NearbySessionChannel::close() {
    if (m_closed) co_return;
    // Set before the first wait, so a second close() returns without disconnecting again. Frames
    // not yet delivered are dropped, and a failed disconnect still leaves the channel closed.
    m_closed = true;
    m_assembler.clear();
    endStreamLater();
    auto closing = m_closeEndpoint();
    co_await std::move(closing);
}

// Never waits: the channel is usable from construction until it closes or ends.
QCoro::Task<void> NearbySessionChannel::ready() {
    if (m_closed || hasEnded()) throw StateError(kFrameLinkClosed);
    co_return;
}

bool NearbySessionChannel::isReady() const { return !m_closed && !hasEnded(); }

}  // namespace ulvox
