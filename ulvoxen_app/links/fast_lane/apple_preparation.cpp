/*
 * Runs one Apple fast-lane attempt from connect to close as coroutines over the native channel,
 * addressed by the attempt's token. start() launches open(), which settles the connection with
 * this same object as the link. Incoming frames then pass through a single read loop to the
 * received signal, and outgoing ones through a chain of shared results that keeps their order.
 * stop() sets m_closed before it winds the rest down, and open(), the read loop and queued writes
 * check that flag after their waits. A shared_ptr must own the object, since open() and close()
 * call shared_from_this().
 */
#include "ulvoxen_app/links/fast_lane/apple_preparation.h"

#include <QCoroTask>
#include <QMetaMethod>

#include "ulvox_protocol/errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/fast_lane/fast_lane_log.h"
#include "ulvoxen_app/links/fast_lane/apple_fast_lane_backend.h"
#include "ulvoxen_app/links/fast_lane/method_channel_apple_fast_lane_native.h"

namespace ulvox {

ApplePreparation::ApplePreparation(std::shared_ptr<MethodChannelAppleFastLaneNative> native,
                                   FastLanePreparation request, SecretBytes secret)
    : m_native(std::move(native)),
      m_request(std::move(request)),
      m_secret(std::move(secret)),
      m_tasks(std::make_unique<TaskOwner>(kAppleLinkClosed)) {
    // Nobody may wait on the link when the preparation ends unused.
    m_connection.future();
}

ApplePreparation::~ApplePreparation() {
    // The tasks go first: their coroutines use the other members and must end while those still
    // exist.
    m_tasks.reset();
    m_secret.wipe();
}

bool ApplePreparation::secretWiped() const { return m_secret.empty(); }

// Kept so that stop() can wait for connect to end before it finishes.
void ApplePreparation::start() { m_opening = SharedResult<void>::fromTask(open()); }

QCoro::Task<void> ApplePreparation::open() {
    AppleFastLaneConnectRequest request{m_request.token, m_request.medium, m_request.physicalRole,
                                        m_request.mayPrompt, m_request.peerPin};
    std::exception_ptr failure;
    try {
        auto connecting = m_native->connect(std::move(request), m_secret);
        co_await connecting;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached after success and failure alike, because the exception is parked above instead of
    // leaving the coroutine.
    m_secret.wipe();
    // When connect succeeds only after a close, nothing is delivered: stop() has already failed
    // the connection.
    if (failure) {
        m_connection.fail(failure);
    } else if (!m_closed) {
        m_connection.complete(std::static_pointer_cast<FastLaneLink>(shared_from_this()));
    }
}

bool ApplePreparation::isReady() const { return m_connection.isFinished() && !m_connection.isFailed() && !m_closed; }

QCoro::Task<void> ApplePreparation::ready() {
    if (m_closed) throw StateError(kFrameLinkClosed);
    // A copy, because stop() replaces m_connection and may do so during this wait.
    auto connection = m_connection;
    co_await connection;
}

void ApplePreparation::connectNotify(const QMetaMethod& signal) {
    // Queued, so reading starts from the event loop and not inside the listener's own connect
    // call.
    if (signal == QMetaMethod::fromSignal(&FrameLink::received)) QMetaObject::invokeMethod(this, [this] { pump(); }, Qt::QueuedConnection);
}

bool ApplePreparation::listening() const {
    return isSignalConnected(QMetaMethod::fromSignal(&FrameLink::received)) && !m_paused;
}

void ApplePreparation::pauseIncoming() { m_paused = true; }

void ApplePreparation::resumeIncoming() {
    m_paused = false;
    pump();
}

void ApplePreparation::pump() {
    // A new listener and a resume both lead here; m_pumping keeps them from starting a second
    // reader beside the first.
    if (m_pumping || m_closed || !listening()) return;
    m_pumping = true;
    m_tasks->start([this] { return pumpFrames(); }, "apple fast lane reader");
}

QCoro::Task<void> ApplePreparation::pumpFrames() {
    std::exception_ptr failure;
    try {
        while (!m_closed && listening()) {
            // "stop" ends an outstanding read; the owner's token ends the wait
            // should the preparation go first.
            auto reading = withCancellation(m_tasks->token(), m_native->read(m_request.token));
            Bytes frame = co_await reading;
            // A frame that arrives after the close is dropped.
            if (m_closed) break;
            // A bad size counts as a failed read and ends the link: 0 or 65537 bytes throw here,
            // 65536 still pass.
            if (frame.empty() || frame.size() > kFastLaneMaxFrame) throw FormatError(kInvalidAppleFrame);
            Q_EMIT received(FrameLinkItem(std::move(frame)));
            // Gives other queued work, such as a pause or a close, its turn before the loop
            // condition is tested again.
            co_await yieldToEventLoop();
        }
    } catch (const OperationCancelled&) {
        // Passed on without touching a member, since the preparation may be going away.
        throw;
    } catch (...) {
        failure = std::current_exception();
    }
    m_pumping = false;
    if (failure && !m_closed) {
        // A failed read ends the link: the session over it sees the stream end.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "apple fast link read failed: %s", error.what());
        }
        endStream();
        auto closing = close();
        try {
            co_await closing;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "apple fast link close failed: %s", error.what());
        }
    }
}

QCoro::Task<void> ApplePreparation::write(Bytes frame) {
    if (m_closed || frame.empty() || frame.size() > kFastLaneMaxFrame) throw StateError(kAppleLinkClosedOrOversized);
    // The step waits on the old tail, and m_writes then becomes a new one. With writes A, B and C
    // in a row, B waits for A's tail and C for B's, so each frame goes out only after the one
    // before it has ended.
    SharedResult<void> step = SharedResult<void>::fromTask(writeStep(m_writes, std::move(frame)));
    // The chain goes on after a failed step.
    SharedResult<void> tail;
    m_writes = tail;
    m_tasks->start(
        [step, tail]() -> QCoro::Task<void> {
            try {
                co_await step;
            } catch (const std::exception&) {
                // The writer learns of the failure; the chain only orders the writes.
            }
            tail.complete();
        },
        "apple fast lane write chain");
    // Only the step carries the failure, so a writer learns of its own frame's error and not of an
    // earlier one's.
    co_await step;
}

QCoro::Task<void> ApplePreparation::writeStep(SharedResult<void> previous, Bytes frame) {
    co_await previous;
    // Checked again, as the link may have closed while this frame stood in the queue.
    if (m_closed) throw StateError(kAppleLinkClosed);
    auto writing = m_native->write(m_request.token, std::move(frame));
    co_await writing;
}

QCoro::Task<void> ApplePreparation::close() {
    if (!m_closing) {
        SharedResult<void> closing;
        m_closing = closing;
        // Holds the object until the stop is over, even if the caller lets go of it meanwhile.
        auto self = shared_from_this();
        m_tasks->start(
            [self, closing]() -> QCoro::Task<void> {
                try {
                    auto stopping = self->stop();
                    co_await stopping;
                    closing.complete();
                } catch (const OperationCancelled&) {
                    throw;
                } catch (...) {
                    // Forgotten, so that a later close starts again.
                    if (self->m_closing && self->m_closing->sameAs(closing)) self->m_closing.reset();
                    closing.fail(std::current_exception());
                }
            },
            "apple fast lane close");
    }
    auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> ApplePreparation::stop() {
    // Set before the first wait, so that new writes are refused and queued ones fail when their
    // turn comes.
    m_closed = true;
    m_connection.fail(std::make_exception_ptr(StateError(kApplePreparationCancelled)));
    auto stopping = m_native->stop(m_request.token);
    co_await stopping;
    if (m_opening) {
        auto opening = *m_opening;
        try {
            co_await opening;
        } catch (const std::exception& error) {
            qCDebug(lcFastLane, "apple connect ended: %s", error.what());
        }
    }
    // The tail completes even after failed writes, so this wait ends without an error once the
    // queue has drained.
    auto writes = m_writes;
    co_await writes;
    endStream();
    // A finished connection holds this link itself: a closed link lets go of it, or the link
    // would keep itself alive. close() holds its own reference while this runs.
    m_connection = SharedResult<std::shared_ptr<FastLaneLink>>::failed(
        std::make_exception_ptr(StateError(kApplePreparationCancelled)));
}

}  // namespace ulvox
