/*
 * Runs one preview as a coroutine: request the clip from the listening scope, then claim and play
 * it, or save it when the output is unavailable. Focus, route, permission and erasure changes meet
 * in sync(), which raises m_generation and stops the output once wanted() is false. A run compares
 * its own generation after its waits, so a stale one ends without playing or reporting an error.
 * Cancel, close and erasure share settle(), which waits for the stop and the run; onInit() has to
 * come first for permission and erasure changes to be noticed.
 */
#include "ulvoxen_app/talkie/public_voice_preview_controller.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_transport/area/area_voice_listening_scope.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"

namespace ulvox {

PublicVoicePreviewController::PublicVoicePreviewController(AreaPost post,
                                                           std::unique_ptr<PublicVoicePreviewPort> port,
                                                           std::shared_ptr<MessageHistoryGuards> guards,
                                                           std::unique_ptr<TalkieAudioOutput> output)
    : m_post(std::move(post)), m_port(std::move(port)), m_guards(std::move(guards)), m_output(std::move(output)) {
    if (!m_port || !m_guards || !m_output) throw StateError(kIncomplete);
    m_scope = m_port->listen();
    if (!m_scope) throw StateError(kIncomplete);
}

PublicVoicePreviewController::~PublicVoicePreviewController() {
    if (auto stop = std::exchange(m_stopWatching, {})) stop();
    disconnect(m_erasureChanges);
}

void PublicVoicePreviewController::onInit() {
    if (m_closed || m_removeGuard) return;
    // m_removeGuard doubles as the mark that init has run, so a second call does not subscribe
    // twice.
    m_removeGuard = m_guards->registerGuard([this](MessageHistoryScope scope, MessageHistoryContinuation next) {
        return duringErasure(std::move(scope), std::move(next));
    });
    m_erasureChanges = connect(m_guards.get(), &MessageHistoryGuards::changed, this, [this] { sync(); });
    m_stopWatching = m_port->watchAllowed([this] { sync(); });
    sync();
}

bool PublicVoicePreviewController::erasingPublicHistory() const {
    return m_guards->erasingWhere([](const MessageHistoryScope& scope) { return scope.publicHistory; });
}

bool PublicVoicePreviewController::wanted() {
    // m_erasures covers erasures this controller is itself holding up; the guards' own view covers
    // those under way elsewhere.
    return !m_closed && m_erasures == 0 && m_focused && m_routeCurrent && !erasingPublicHistory() &&
           m_port->allowed(m_post);
}

void PublicVoicePreviewController::sync() {
    if (m_closed) return;
    const bool now = wanted();
    m_scope->context(now);
    if (!now) {
        // The raised generation makes a waiting run stale even if the preview becomes wanted again
        // before that wait ends.
        ++m_generation;
        (void)stop();
    }
    update();
}

void PublicVoicePreviewController::context(bool focused, bool routeCurrent) {
    m_focused = focused;
    m_routeCurrent = routeCurrent;
    sync();
}

bool PublicVoicePreviewController::canStart() { return wanted() && !m_run && !m_stop; }

SharedResult<void> PublicVoicePreviewController::start() {
    if (!canStart()) return SharedResult<void>::completed();
    m_error = nullptr;
    m_saved = false;
    m_preparing = true;
    const auto generation = ++m_generation;
    SharedResult<void> run = m_tasks.run([this, generation] { return runNow(generation); }, "public voice preview");
    // runNow() resets m_run at its end. If it ended without suspending, storing the result here
    // would leave running() true and canStart() false for good.
    if (!run.isFinished()) m_run = run;
    update();
    return run;
}

QCoro::Task<void> PublicVoicePreviewController::runNow(std::uint64_t generation) {
    // Handed to claim() and save() as well, so they can ask during their own waits whether the
    // result is still needed.
    const auto current = [this, generation] { return generation == m_generation && wanted(); };
    try {
        auto clip = co_await m_scope->request(m_post);
        if (clip && current()) {
            m_preparing = false;
            if (m_output->available()) {
                (void)co_await m_port->claim(m_post.id, current);
                // The claim's answer is dropped on purpose: a clip claimed earlier can be played
                // again, and only a loss of currency stops it here.
                if (current()) {
                    update();
                    co_await m_output->play(*clip);
                }
            } else {
                m_saving = true;
                update();
                const bool done = co_await m_port->save(std::move(*clip), kSavedFileName, current);
                // A save that ended after the post stopped being usable does not count.
                if (!m_closed && m_erasures == 0 && m_port->allowed(m_post)) m_saved = done;
            }
        }
    } catch (...) {
        if (generation == m_generation && wanted()) m_error = std::current_exception();
    }
    // Stale runs clean up too. No newer run can own these flags, because canStart() refuses while
    // m_run is set.
    m_run.reset();
    m_preparing = false;
    m_saving = false;
    update();
}

SharedResult<void> PublicVoicePreviewController::cancel() {
    // Raised before the task starts: wanted() may well stay true during a cancel, so only the
    // generation tells the run to give up.
    ++m_generation;
    return m_tasks.run([this] { return cancelNow(); }, "public voice preview cancel");
}

QCoro::Task<void> PublicVoicePreviewController::cancelNow() {
    m_scope->context(false);
    co_await settle();
    if (wanted()) m_scope->context(true);
    update();
}

SharedResult<void> PublicVoicePreviewController::stop() {
    // Callers during a running stop share it; m_stop also keeps canStart() false until the output
    // has stopped.
    if (m_stop) return *m_stop;
    SharedResult<void> stopping = m_tasks.run([this] { return stopNow(); }, "public voice preview stop");
    if (!stopping.isFinished()) m_stop = stopping;
    return stopping;
}

QCoro::Task<void> PublicVoicePreviewController::stopNow() {
    try {
        co_await m_output->stop();
    } catch (...) {
        // Kept for error() and not rethrown, so that settle() can wait for a stop without failing.
        m_error = std::current_exception();
    }
    m_stop.reset();
    update();
}

// Waits for the output's stop and the run in flight; neither fails.
QCoro::Task<void> PublicVoicePreviewController::settle() {
    const auto stopping = stop();
    co_await stopping;
    if (m_run) {
        // A copy, since runNow() resets m_run while this coroutine still waits on it.
        const auto run = *m_run;
        co_await run;
    }
}

QCoro::Task<void> PublicVoicePreviewController::onClose() {
    if (!m_close) m_close = m_tasks.run([this] { return closeNow(); }, "public voice preview close");
    const auto closing = *m_close;
    co_await closing;
}

QCoro::Task<void> PublicVoicePreviewController::closeNow() {
    m_closed = true;
    ++m_generation;
    m_scope->close();
    if (auto stop = std::exchange(m_stopWatching, {})) stop();
    disconnect(m_erasureChanges);
    co_await settle();
    co_await m_output->close();
    // The guard goes only after playback has settled, so an erasure that begins during the close
    // still waits in duringErasure().
    if (auto remove = std::exchange(m_removeGuard, {})) remove();
    closeLifecycle();
}

QCoro::Task<void> PublicVoicePreviewController::duringErasure(MessageHistoryScope scope,
                                                             std::function<QCoro::Task<void>()> next) {
    if (!scope.publicHistory) {
        co_await next();
        co_return;
    }
    // A count, not a flag: with two overlapping erasures it goes 1, 2, 1, 0, and the preview stays
    // unwanted until the last one ends.
    ++m_erasures;
    sync();
    std::exception_ptr failure;
    try {
        co_await settle();
        co_await next();
    } catch (...) {
        // Held back so that the count drops and sync() runs before the erasure's caller sees the
        // failure.
        failure = std::current_exception();
    }
    --m_erasures;
    sync();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace ulvox
