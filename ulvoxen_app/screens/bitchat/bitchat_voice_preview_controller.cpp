/*
 * Runs one preview as a chain of coroutines owned by m_tasks: a start claims its token, stops
 * earlier output, loads the clip, then plays or saves it. Overtaking work raises m_generation and
 * retires tokens, so the checks handed to the opener and the output turn false and the suspended
 * start breaks off at its next check. A drain then waits for the stop, the start and the reports
 * of playing. sync compares the derived active state with the last one seen and drains when it
 * falls. Erasure and closing use the same retire and drain before they go on.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_preview_controller.h"

#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"

namespace ulvox {

using bitchat::BitchatVoiceClip;

namespace {

// All three flags must be set: a scope with allPrivate and groups but without publicHistory counts
// as partial and does not overtake a preview.
bool wholeHistory(const MessageHistoryScope& scope) { return scope.allPrivate && scope.groups && scope.publicHistory; }

void retirePreviewToken(PreviewToken& token) {
    if (token) token->retire();
    token.reset();
}

}  // namespace

BitchatVoicePreviewController::BitchatVoicePreviewController(std::shared_ptr<BitchatVoicePreviewOpener> opener,
                                                             BitchatVoicePreviewSettings settings)
    : m_opener(std::move(opener)), m_settings(std::move(settings)) {
    if (!m_opener || !m_settings.guards || !m_settings.output) throw ArgumentError("Voice preview ports required");
    // The check captures the opener and not this, so the action holds no pointer back into the
    // controller that owns it.
    m_owner = std::make_shared<SocialProfileAction>([opener = m_opener] { return opener->ownerCurrent(); });
}

// Covers a controller that goes without onClose. After a close m_removeGuard is already empty and
// is not called twice.
BitchatVoicePreviewController::~BitchatVoicePreviewController() {
    if (m_guardEvents) disconnect(m_guardEvents);
    if (m_removeGuard) m_removeGuard();
}

void BitchatVoicePreviewController::onInit() {
    AppLifecycle::onInit();
    const QPointer<BitchatVoicePreviewController> self(this);
    m_removeGuard =
        m_settings.guards->registerGuard([self](MessageHistoryScope scope, MessageHistoryContinuation next) {
            // The guard may be called after the controller went. The erasure then simply runs its
            // next step.
            return self ? self->duringErasure(wholeHistory(scope), std::move(next)) : next();
        });
    m_guardEvents = connect(m_settings.guards.get(), &MessageHistoryGuards::changed, this, [this] { sync(); });
    sync();
}

// Tells whether the stored note may be used at all, whatever the page shows. It is false from
// onClose on, during a whole erasure seen here or by the guards, and once the owner ended.
bool BitchatVoicePreviewController::data() const {
    if (m_closed || m_erasures > 0) return false;
    if (m_settings.guards->erasingWhere(wholeHistory)) return false;
    return m_owner->current();
}

bool BitchatVoicePreviewController::active() const { return m_visible && m_held && data(); }

// Before the first start has settled the way, the output is asked each time. Afterwards the
// remembered answer holds, so the page does not change between playing and saving.
bool BitchatVoicePreviewController::embedded() const {
    return m_embedded ? *m_embedded : m_settings.output->available();
}

// Asking the token runs its callback, which may itself change the state, so generation and
// activity are checked again afterwards. A start taken at generation 4 fails here once a retire
// has made it 5.
bool BitchatVoicePreviewController::current(int generation, const PreviewToken& token) const {
    return generation == m_generation && active() && token->current() && generation == m_generation && active();
}

PreviewCheck BitchatVoicePreviewController::currentCheck(int generation, PreviewToken token) const {
    const QPointer<const BitchatVoicePreviewController> self(this);
    return [self, generation, token] { return self && self->current(generation, token); };
}

// With alsoSave false a running save keeps its token, while the start that launched it is already
// overtaken.
void BitchatVoicePreviewController::retire(bool alsoSave) {
    ++m_generation;
    retirePreviewToken(m_startToken);
    if (alsoSave) retirePreviewToken(m_saveToken);
}

// The first error stays until the next start clears it, so a later failure during cleanup does not
// hide the cause.
void BitchatVoicePreviewController::keepError(std::exception_ptr error) {
    if (error && !m_error) m_error = std::move(error);
}

void BitchatVoicePreviewController::context(bool visible, bool held) {
    m_visible = visible;
    m_held = held;
    sync();
}

// Callers that come while a stop runs share its result. The job is stored before the task starts,
// so canStart is already false by then.
SharedResult<void> BitchatVoicePreviewController::stop() {
    if (m_stopJob) return *m_stopJob;
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    m_stopJob = done;
    m_stopId = id;
    m_tasks.start([this, id, done] { return runStop(id, done); }, "bitchat voice preview stop");
    return done;
}

QCoro::Task<void> BitchatVoicePreviewController::runStop(std::uint64_t id, SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        const SharedResult<void> stopping = m_settings.output->stop();
        co_await stopping;
    } catch (...) {
        failure = std::current_exception();
    }
    keepError(failure);
    // The id makes sure that a finished stop clears its own job and not one stored later.
    if (m_stopJob && m_stopId == id) m_stopJob.reset();
    update();
    if (failure) {
        done.fail(failure);
    } else {
        done.complete();
    }
}

// Stops the output first, so that a start waiting on playback can end, and then waits for that
// start. A failed stop throws here before the other waits.
QCoro::Task<void> BitchatVoicePreviewController::drain() {
    const SharedResult<void> stopping = stop();
    co_await stopping;
    if (m_startJob) {
        const SharedResult<void> running = *m_startJob;
        co_await running;
    }
    while (!m_pending.empty()) {
        std::vector<SharedResult<void>> round;
        // The results are copied because each report erases its own entry from m_pending while
        // this loop is suspended. The outer loop picks up reports added meanwhile.
        for (const auto& [id, pending] : m_pending) round.push_back(pending);
        for (const SharedResult<void>& pending : round) co_await pending;
    }
}

void BitchatVoicePreviewController::sync() {
    // update() notifies listeners, and one that calls back into sync would otherwise run the
    // transition inside itself.
    if (m_closed || m_syncing) return;
    m_syncing = true;
    const bool now = active();
    // Acts on the change and not on the state: repeated calls while inactive start no further
    // drain, and becoming active needs nothing but the update.
    if (now != m_lastActive) {
        m_lastActive = now;
        if (!now) {
            // Merely hidden while still held (behind the save dialog), a
            // save goes on; playback stops.
            retire(m_held ? !data() : true);
            m_tasks.start(
                [this]() -> QCoro::Task<void> {
                    std::exception_ptr failure;
                    try {
                        auto draining = drain();
                        co_await draining;
                    } catch (...) {
                        failure = std::current_exception();
                    }
                    if (failure) {
                        keepError(failure);
                        update();
                    }
                },
                "bitchat voice preview inactive drain");
        }
    }
    update();
    m_syncing = false;
}

SharedResult<void> BitchatVoicePreviewController::start(PreviewToken token) {
    // A refused start returns a completed result and not an error. Ownership and erasure are not
    // asked here but in runStart, through current().
    if (!token || m_closed || m_startJob || m_stopJob || !m_visible || !m_held) return SharedResult<void>::completed();
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    m_startJob = done;
    m_startId = id;
    const int generation = m_generation;
    m_startToken = token;
    m_loading = true;
    m_saving = false;
    m_saved = false;
    m_error = nullptr;
    update();
    m_tasks.start([this, generation, token, id, done] { return runStart(generation, token, id, done); },
                  "bitchat voice preview start");
    return done;
}

void BitchatVoicePreviewController::started(int generation, PreviewToken token, std::shared_ptr<bool> flag) {
    // The flag belongs to one start, so a repeated callback from the output does nothing, and
    // neither does one that arrives after the start was overtaken.
    if (*flag || !current(generation, token)) return;
    *flag = true;
    m_playing = true;
    update();
    if (!m_settings.reportsPlaying) return;
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    // Entered before the task starts, so that runStart and drain find the report and wait for it.
    m_pending.emplace(id, done);
    const QPointer<BitchatVoicePreviewController> self(this);
    const PreviewCheck playing = [self, generation, token, flag] {
        return *flag && self && self->current(generation, token);
    };
    m_tasks.start(
        [this, playing, id, done]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                auto telling = m_opener->onPlaying(playing);
                co_await telling;
            } catch (...) {
                failure = std::current_exception();
            }
            keepError(failure);
            m_pending.erase(id);
            // Completes even when the report failed. The error is kept in m_error, and those
            // waiting need just the end.
            done.complete();
            update();
        },
        "bitchat voice preview playing");
}

QCoro::Task<void> BitchatVoicePreviewController::runStart(int generation, PreviewToken token, std::uint64_t id,
                                                          SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        do {
            // Breaking out of this one-pass loop leads to the common cleanup below, which has to
            // run for an overtaken start too.
            if (!token->claim() || !current(generation, token)) break;
            if (!m_embedded) m_embedded = m_settings.output->available();
            const PreviewCheck check = currentCheck(generation, token);
            if (*m_embedded) {
                // Earlier output is stopped before loading. The wait may last, so the start is
                // checked again before it goes on.
                const SharedResult<void> stopping = stop();
                co_await stopping;
                if (!current(generation, token)) break;
                if (!m_settings.output->available()) throw UnsupportedError(kVoiceOutputRequiresRetry);
            }
            auto loading = m_opener->load(check);
            const std::optional<BitchatVoiceClip> clip = co_await loading;
            if (!current(generation, token)) break;
            if (!clip) throw StateError(kVoiceUnavailable);
            m_duration = clip->duration();
            m_loading = false;
            if (*m_embedded) {
                const auto flag = std::make_shared<bool>(false);
                update();
                const QPointer<BitchatVoicePreviewController> self(this);
                const SharedResult<void> playing =
                    m_settings.output->play(*clip, check, [self, generation, token, flag] {
                        if (self) self->started(generation, token, flag);
                    });
                co_await playing;
            } else {
                const QPointer<BitchatVoicePreviewController> self(this);
                // The save has its own token, which asks for held and data but not for visible. A
                // file dialog over the page thus ends the start's currency but not the save.
                m_saveToken = std::make_shared<SocialProfileAction>([self] { return self && self->m_held && self->data(); });
                const PreviewToken saveToken = m_saveToken;
                m_saving = true;
                update();
                auto saving = m_opener->save(*clip, [saveToken] { return saveToken->current(); });
                const bool answer = co_await saving;
                if (saveToken->current()) m_saved = answer;
            }
        } while (false);
    } catch (...) {
        failure = std::current_exception();
    }
    // An overtaken start ends without an error on the page, since its failure may just follow from
    // having been stopped.
    if (failure && current(generation, token)) keepError(failure);
    m_saving = false;
    m_loading = false;
    m_playing = false;
    // The start counts as running until its reports of playing ended, so a new start cannot
    // overlap them.
    while (!m_pending.empty()) {
        const SharedResult<void> pending = m_pending.begin()->second;
        co_await pending;
    }
    retirePreviewToken(m_saveToken);
    token->retire();
    if (m_startToken == token) m_startToken.reset();
    if (m_startJob && m_startId == id) m_startJob.reset();
    // Completes after a failure as well: callers of start() learn of it through error().
    done.complete();
    update();
}

SharedResult<void> BitchatVoicePreviewController::cancel() {
    // Retires before the drain is made, so running work already sees itself overtaken when the
    // stop reaches it.
    retire(true);
    return SharedResult<void>::fromTask(runCancel());
}

QCoro::Task<void> BitchatVoicePreviewController::runCancel() {
    auto draining = drain();
    co_await draining;
    update();
}

// Wraps an erasure of history. A partial one passes straight through. For a whole one a failed
// drain skips next, and the failure reaches whoever asked for the erasure.
QCoro::Task<void> BitchatVoicePreviewController::duringErasure(bool whole, std::function<QCoro::Task<void>()> next) {
    if (!whole) {
        auto erasing = next();
        co_await erasing;
        co_return;
    }
    // A count and not a flag, because erasures can overlap: with two running, the first to end
    // leaves 1 and data() stays false.
    ++m_erasures;
    retire(true);
    sync();
    const QPointer<BitchatVoicePreviewController> self(this);
    std::exception_ptr failure;
    try {
        // Playback and saving end before history goes.
        auto draining = drain();
        co_await draining;
        auto erasing = next();
        co_await erasing;
    } catch (...) {
        failure = std::current_exception();
    }
    // The controller may have gone while the erasure ran, so its members are touched only if it
    // still exists.
    if (self) {
        --m_erasures;
        sync();
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> BitchatVoicePreviewController::onClose() {
    m_closed = true;
    m_owner->retire();
    retire(true);
    // Repeated calls wait for the same close, so the output is closed and the guard removed once.
    if (!m_closeJob) m_closeJob = SharedResult<void>::fromTask(close());
    const SharedResult<void> closing = *m_closeJob;
    co_await closing;
}

QCoro::Task<void> BitchatVoicePreviewController::close() {
    std::exception_ptr first;
    try {
        auto draining = drain();
        co_await draining;
    } catch (...) {
        first = std::current_exception();
    }
    // The output is closed even when draining failed. The first failure is the one kept and thrown
    // at the end.
    try {
        const SharedResult<void> closing = m_settings.output->close();
        co_await closing;
    } catch (...) {
        if (!first) first = std::current_exception();
    }
    if (m_guardEvents) disconnect(m_guardEvents);
    if (m_removeGuard) std::exchange(m_removeGuard, {})();
    keepError(first);
    closeLifecycle();
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
