/*
 * Takes one voice note from a size quote through recording, review and preview to sending.
 * prepare() has to quote successfully before record(), because that sets m_maximum. Steps other
 * than the preview pass through work(), which holds one slot, m_work, and gives its body the
 * m_generation of that moment to check again after waits. The preview has its own slot, so send()
 * may start while it plays. cancel() raises the generation and retires the tokens at once, then
 * runCancel() waits for both slots to end; sync() calls it when the context is lost, close() when
 * the controller ends.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>
#include <QPointer>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

using bitchat::BitchatVoiceBudget;
using bitchat::PreparedBitchatVoice;
using Phase = BitchatVoiceCapturePhase;

namespace {

Q_LOGGING_CATEGORY(voiceCaptureLog, "ulvox.bitchat.voice_capture")

// A step found that its capture is no longer current: never shown, never
// kept as the error.
class CaptureWithdrawn : public std::exception {
public:
    const char* what() const noexcept override { return "CaptureWithdrawn"; }
};

bool withdrawn(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const CaptureWithdrawn&) {
        return true;
    } catch (...) {
        return false;
    }
}

void retire(VoiceActionToken& token) {
    if (token) token->retire();
    token.reset();
}

// The failure of a job, if any (a task cannot hand back an exception_ptr
// as its value).
struct Outcome {
    std::exception_ptr failure;
};

// Turns a failure into a value, so a caller can finish its remaining cleanup and then decide. It
// also moves the failure out of the handler, where C++ does not allow co_await.
QCoro::Task<Outcome> outcomeOf(SharedResult<void> job) {
    Outcome outcome;
    try {
        co_await job;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

QCoro::Task<Outcome> outcomeOf(QCoro::Task<void> job) {
    Outcome outcome;
    try {
        co_await job;
    } catch (...) {
        outcome.failure = std::current_exception();
    }
    co_return outcome;
}

}  // namespace

BitchatVoiceCaptureController::BitchatVoiceCaptureController(std::shared_ptr<BitchatVoiceCaptureOpener> opener,
                                                             BitchatVoiceCaptureSettings settings)
    : m_opener(std::move(opener)), m_settings(std::move(settings)) {
    if (m_settings.requestedBitRate <= 0) throw ArgumentError("requestedBitRate");
    if (!m_opener || m_settings.timers == nullptr || m_settings.fileName.empty()) {
        throw ArgumentError("Voice capture ports required");
    }
    m_owner = std::make_shared<SocialProfileAction>([opener = m_opener] { return opener->ownerCurrent(); });
}

BitchatVoiceCaptureController::~BitchatVoiceCaptureController() = default;

// Time that fits into the budget at the given bit rate, rounded down: 60,000 bytes at 16,000 bits
// per second give 60,000 * 8 * 1,000,000 / 16,000 = 30,000,000 microseconds, or 30 seconds, before
// the upper limit is applied. A negative budget counts as zero and gives no time, which quote()
// then turns into BitchatVoiceTooLarge.
std::chrono::microseconds BitchatVoiceCaptureController::estimate(std::int64_t budgetBytes, std::int64_t bitRate) {
    if (bitRate <= 0) throw ArgumentError(kPositiveBitrateRequired);
    const std::int64_t bytes = std::max<std::int64_t>(budgetBytes, 0);
    const std::int64_t micros = bytes * 8 * 1'000'000 / bitRate;
    return std::min(std::chrono::microseconds(micros), kBitchatVoiceMaximumDuration);
}

void BitchatVoiceCaptureController::onInit() {
    AppLifecycle::onInit();
    sync();
}

bool BitchatVoiceCaptureController::active() const { return !m_closed && m_lastActive && m_owner->current(); }

void BitchatVoiceCaptureController::check(int generation) const {
    if (!current(generation)) throw CaptureWithdrawn();
}

bool BitchatVoiceCaptureController::captureCurrent(int generation) const {
    return current(generation) && m_captureToken && m_captureToken->current();
}

VoiceCheck BitchatVoiceCaptureController::captureCheck(int generation) const {
    const QPointer<const BitchatVoiceCaptureController> self(this);
    return [self, generation] { return self && self->captureCurrent(generation); };
}

// m_maximum is set by a successful quote, so after a failed first prepare() the failed phase alone
// does not allow recording. A later failure leaves it set, and recording can be tried again once
// the input is no longer engaged.
bool BitchatVoiceCaptureController::canRecord() const {
    return !working() && active() && m_settings.input && !m_inputEngaged && !m_prepared && m_maximum &&
           (m_phase == Phase::ready || m_phase == Phase::failed);
}

bool BitchatVoiceCaptureController::canSend() const {
    return !working() && active() && m_prepared && m_prepared->current() && m_phase == Phase::review;
}

bool BitchatVoiceCaptureController::canPreview() const {
    return canSend() && !m_previewJob && m_settings.hasPreview;
}

std::chrono::microseconds BitchatVoiceCaptureController::elapsed() const {
    if (!m_recordingStart || !m_maximum) return std::chrono::microseconds(0);
    const std::chrono::microseconds passed = m_opener->clock() - *m_recordingStart;
    return std::clamp(passed, std::chrono::microseconds(0), *m_maximum);
}

// The first failure is kept and later ones are dropped, until prepareBody() or recordBody() clears
// it for a new attempt.
void BitchatVoiceCaptureController::keepError(std::exception_ptr error) {
    if (error && !m_error) m_error = std::move(error);
}

void BitchatVoiceCaptureController::context(bool visible, bool held) {
    m_visible = visible;
    m_held = held;
    sync();
}

void BitchatVoiceCaptureController::sync() {
    if (m_closed || m_syncing) return;
    m_syncing = true;
    const bool now = m_visible && m_held && m_owner->current();
    if (now != m_lastActive) {
        m_lastActive = now;
        // The step from active to inactive cancels; on the way back the page is merely told, and a
        // recording has to be started anew.
        if (!now) {
            const SharedResult<void> cancelling = cancel();
            m_tasks.start(
                [this, cancelling]() -> QCoro::Task<void> {
                    const std::exception_ptr failure = (co_await outcomeOf(cancelling)).failure;
                    if (failure) {
                        keepError(failure);
                        update();
                    }
                },
                "bitchat voice inactive cancel");
        }
        update();
    }
    m_syncing = false;
}

SharedResult<void> BitchatVoiceCaptureController::work(Phase phase, Body body, bool keepPreviewOnError) {
    // A request made while another job or a cancel runs is dropped, not queued: the caller gets a
    // result that is already completed and cannot tell the difference from it.
    if (m_closed || m_work || m_cancelJob) return SharedResult<void>::completed();
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    m_work = done;
    m_workId = id;
    const int generation = m_generation;
    m_phase = phase;
    update();
    m_tasks.start(
        [this, body = std::move(body), generation, keepPreviewOnError, id, done] {
            return runWork(body, generation, keepPreviewOnError, id, done);
        },
        "bitchat voice work");
    return done;
}

// Ends `done` without failure even when the body failed; the failure is to be read from m_error.
// The id keeps a late end from emptying a slot that a newer job has taken. On success the body has
// already set the next phase.
QCoro::Task<void> BitchatVoiceCaptureController::runWork(Body body, int generation, bool keepPreviewOnError,
                                                         std::uint64_t id, SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        check(generation);
        auto running = body(generation);
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!withdrawn(failure) && !m_closed) keepError(failure);
        // send() asks to keep the note, so that a failed send can be tried again while the note is
        // still current. When it is not kept, the note is given up and the input cancelled.
        const bool keep = keepPreviewOnError && m_prepared && m_prepared->current();
        if (!keep) {
            if (m_prepared) std::exchange(m_prepared, nullptr)->retire();
            if (m_settings.input) {
                const std::exception_ptr cancelled = (co_await outcomeOf(m_settings.input->cancel())).failure;
                // An input that could not be cancelled stays engaged, and prepare() and record()
                // then do nothing until a later cancel() succeeds.
                m_inputEngaged = cancelled != nullptr;
                keepError(cancelled);
            }
        }
        // After a cancel() the generation has moved on and runCancel() sets the phase instead.
        if (!m_closed && generation == m_generation) {
            m_phase = m_prepared && m_prepared->current() ? Phase::review : Phase::failed;
        }
    }
    if (m_work && m_workId == id) m_work.reset();
    update();
    done.complete();
}

// Asked anew by recording, finishing and sending, since the frame size is read from the opener and
// may differ by then. It also sets m_maximum, which is what elapsed() and the recording timer go
// by.
QCoro::Task<BitchatVoiceBudget> BitchatVoiceCaptureController::quote(int generation) {
    check(generation);
    auto reading = m_opener->frameBytes();
    const std::int64_t frameBytes = co_await reading;
    check(generation);
    const BitchatVoiceBudget budget =
        BitchatVoiceBudget::forLink(m_settings.fileName, m_settings.privateLink, frameBytes);
    const std::chrono::microseconds maximum = estimate(budget.maximumBytes(), m_settings.requestedBitRate);
    if (maximum < std::chrono::microseconds(1)) throw BitchatVoiceTooLarge();
    m_maximum = maximum;
    update();
    check(generation);
    co_return budget;
}

SharedResult<void> BitchatVoiceCaptureController::prepare() {
    if (m_prepared || m_inputEngaged || m_phase == Phase::sent) return SharedResult<void>::completed();
    return work(Phase::quoting, [this](int generation) { return prepareBody(generation); });
}

QCoro::Task<void> BitchatVoiceCaptureController::prepareBody(int generation) {
    m_error = nullptr;
    auto quoting = quote(generation);
    co_await quoting;
    m_phase = Phase::ready;
}

SharedResult<void> BitchatVoiceCaptureController::record(VoiceActionToken token) {
    if (!token || !m_settings.input || m_prepared || m_inputEngaged || !m_maximum ||
        (m_phase != Phase::ready && m_phase != Phase::failed)) {
        return SharedResult<void>::completed();
    }
    return work(Phase::starting, [this, token](int generation) { return recordBody(generation, token); });
}

QCoro::Task<void> BitchatVoiceCaptureController::recordBody(int generation, VoiceActionToken token) {
    if (!token->claim()) throw CaptureWithdrawn();
    m_captureToken = token;
    m_error = nullptr;
    auto quoting = quote(generation);
    co_await quoting;
    if (!captureCurrent(generation)) throw CaptureWithdrawn();
    auto stopping = m_opener->stopOutput();
    co_await stopping;
    check(generation);
    // Set before the start is tried: one that fails or is cancelled halfway still counts as
    // engaged until the input has been cancelled.
    m_inputEngaged = true;
    const SharedResult<bool> starting = m_settings.input->start(captureCheck(generation));
    const bool started = co_await starting;
    // Comes before the test of `started`, so a start refused because of a cancel is not reported
    // as an unavailable microphone.
    check(generation);
    if (!started) throw BitchatVoiceMicrophoneUnavailable();
    if (!captureCurrent(generation)) throw CaptureWithdrawn();
    m_recordingStart = m_opener->clock();
    m_phase = Phase::recording;
    // The limit, rounded up to whole milliseconds so that it never ends early.
    const auto limit = std::chrono::ceil<std::chrono::milliseconds>(*m_maximum);
    m_timer = m_settings.timers->createTimer(limit, Timer::Mode::singleShot);
    connect(m_timer.get(), &Timer::fired, this, [this] { finish(); });
    m_timer->start();
}

void BitchatVoiceCaptureController::stopTimer() {
    if (m_timer) {
        m_timer->stop();
        // Deleted later: a timer may be stopped from its own signal.
        m_timer.release()->deleteLater();
    }
}

SharedResult<void> BitchatVoiceCaptureController::finish(VoiceActionToken action) {
    // work() leaves the recording phase before it returns, so when a tap and the timer come close
    // together the second one ends here.
    if (m_phase != Phase::recording) return SharedResult<void>::completed();
    stopTimer();
    return work(Phase::preparing, [this, action](int generation) { return finishBody(generation, action); });
}

QCoro::Task<void> BitchatVoiceCaptureController::finishBody(int generation, VoiceActionToken action) {
    std::exception_ptr failure;
    std::shared_ptr<PreparedBitchatVoice> note;
    try {
        if (action && !action->claim()) throw CaptureWithdrawn();
        const SharedResult<bitchat::BitchatVoiceInput::Prepared> finishing =
            m_settings.input->finish(captureCheck(generation));
        note = co_await finishing;
        check(generation);
        if (!note) throw AudioPreparationException();
        // The budget is worked out for the configured file name, so a note under another name
        // could not be measured against it.
        if (note->fileName() != m_settings.fileName) throw StateError(kCaptureFileNameChanged);
        // Quoted again, as the frame size may have changed during the recording; the note is held
        // to the new budget before it can be reviewed.
        auto quoting = quote(generation);
        const BitchatVoiceBudget budget = co_await quoting;
        if (!captureCurrent(generation)) throw CaptureWithdrawn();
        note->requireBudget(m_settings.privateLink, budget.media.packetLength);
        m_prepared = note;
        m_phase = Phase::review;
    } catch (...) {
        failure = std::current_exception();
    }
    m_recordingStart.reset();
    if (failure) {
        // runWork() retires only what m_prepared holds, so a note that did not get that far is
        // retired here.
        if (note && note != m_prepared) note->retire();
        std::rethrow_exception(failure);
    }
}

SharedResult<void> BitchatVoiceCaptureController::send(VoiceActionToken token) {
    if (!token || !m_prepared || m_phase != Phase::review) return SharedResult<void>::completed();
    const std::shared_ptr<PreparedBitchatVoice> voice = m_prepared;
    return work(
        Phase::sending, [this, token, voice](int generation) { return sendBody(generation, token, voice); }, true);
}

QCoro::Task<void> BitchatVoiceCaptureController::sendBody(int generation, VoiceActionToken token,
                                                          std::shared_ptr<PreparedBitchatVoice> voice) {
    m_sendToken = token;
    std::exception_ptr failure;
    try {
        if (!token->current()) throw CaptureWithdrawn();
        auto stopping = m_opener->stopOutput();
        co_await stopping;
        if (m_previewJob) {
            // Copied out because runPreview() empties m_previewJob while this waits.
            const SharedResult<void> previewing = *m_previewJob;
            co_await previewing;
        }
        check(generation);
        auto quoting = quote(generation);
        const BitchatVoiceBudget budget = co_await quoting;
        // The stop, the preview and the quote each gave a cancel room to come in, so everything is
        // asked again right before the note is handed over.
        if (!token->current() || !voice->current() || !captureCurrent(generation)) throw CaptureWithdrawn();
        voice->requireBudget(m_settings.privateLink, budget.media.packetLength);
        auto sending = m_opener->send(voice, token);
        const bool admitted = co_await sending;
        if (!admitted) throw StateError(kVoiceNotAdmitted);
        check(generation);
        // The note is admitted, so it is taken off the page first: should the input's cancel below
        // fail, runWork() finds nothing to offer for a second send.
        voice->retire();
        if (m_prepared == voice) m_prepared.reset();
        const SharedResult<void> cancelling =
            m_settings.input ? m_settings.input->cancel() : SharedResult<void>::completed();
        co_await cancelling;
        m_inputEngaged = false;
        check(generation);
        m_phase = Phase::sent;
    } catch (const CaptureWithdrawn&) {
        failure = std::current_exception();
    } catch (const std::exception& error) {
        // The page shows only that something went wrong: the log says what.
        qCInfo(voiceCaptureLog) << "A voice note was not sent:" << error.what();
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    token->retire();
    if (m_sendToken == token) m_sendToken.reset();
    if (failure) std::rethrow_exception(failure);
}

// Does not take m_work, so the page can still send while the clip plays; sendBody() then stops the
// output and waits for this job. The note is captured now, and runPreview() compares it with
// m_prepared.
SharedResult<void> BitchatVoiceCaptureController::playPreview(VoiceActionToken token) {
    if (!token || m_closed || m_work || m_cancelJob || m_previewJob || !m_settings.hasPreview || !m_prepared ||
        m_phase != Phase::review) {
        return SharedResult<void>::completed();
    }
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    m_previewJob = done;
    m_previewId = id;
    m_previewToken = token;
    const int generation = m_generation;
    const std::shared_ptr<PreparedBitchatVoice> voice = m_prepared;
    m_tasks.start([this, generation, token, voice, id, done] { return runPreview(generation, token, voice, id, done); },
                  "bitchat voice preview");
    return done;
}

QCoro::Task<void> BitchatVoiceCaptureController::runPreview(int generation, VoiceActionToken token,
                                                            std::shared_ptr<PreparedBitchatVoice> voice,
                                                            std::uint64_t id, SharedResult<void> done) {
    std::exception_ptr failure;
    try {
        check(generation);
        if (!token->claim()) throw CaptureWithdrawn();
        const QPointer<BitchatVoiceCaptureController> self(this);
        // Goes to the opener along with the clip and turns false as soon as the token is retired,
        // the note is replaced or the capture is withdrawn.
        const VoiceCheck playing = [self, generation, token, voice] {
            return self && self->captureCurrent(generation) && token->current() && self->m_prepared == voice &&
                   voice->current();
        };
        if (!playing()) throw CaptureWithdrawn();
        update();
        auto previewing = m_opener->preview(voice->clip(), playing);
        co_await previewing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !withdrawn(failure) && current(generation)) keepError(failure);
    token->retire();
    if (m_previewToken == token) m_previewToken.reset();
    if (m_previewJob && m_previewId == id) m_previewJob.reset();
    update();
    done.complete();
}

// Everything up to the m_cancelJob test happens before the call returns, and on repeated calls
// too, so running bodies fail their next check. The waiting part is shared: a second call joins
// the cancel already under way.
SharedResult<void> BitchatVoiceCaptureController::cancel() {
    ++m_generation;
    stopTimer();
    m_recordingStart.reset();
    retire(m_captureToken);
    retire(m_sendToken);
    retire(m_previewToken);
    if (m_prepared) std::exchange(m_prepared, nullptr)->retire();
    if (m_cancelJob) return *m_cancelJob;
    const SharedResult<void> done;
    const std::uint64_t id = m_nextJob++;
    m_cancelJob = done;
    m_cancelId = id;
    m_tasks.start([this, id, done] { return runCancel(id, done); }, "bitchat voice cancel");
    return done;
}

// Waits for the work and the preview after stopping input and output, since their bodies may be
// waiting on just those. New work is refused while m_cancelJob is set, so nothing is added behind
// the wait.
QCoro::Task<void> BitchatVoiceCaptureController::runCancel(std::uint64_t id, SharedResult<void> done) {
    std::exception_ptr caught;
    // The input and the player stop side by side.
    const SharedResult<void> inputCancel =
        m_settings.input ? m_settings.input->cancel() : SharedResult<void>::completed();
    const SharedResult<void> outputStop = SharedResult<void>::fromTask(m_opener->stopOutput());
    const Outcome inputOutcome = co_await outcomeOf(inputCancel);
    const Outcome outputOutcome = co_await outcomeOf(outputStop);
    caught = inputOutcome.failure ? inputOutcome.failure : outputOutcome.failure;
    if (m_work) {
        const std::exception_ptr failure = (co_await outcomeOf(*m_work)).failure;
        if (!caught) caught = failure;
    }
    if (m_previewJob) {
        const std::exception_ptr failure = (co_await outcomeOf(*m_previewJob)).failure;
        if (!caught) caught = failure;
    }
    // A failure in any of the waits above leaves the input engaged, which keeps recording shut
    // until another cancel succeeds.
    m_inputEngaged = caught != nullptr;
    keepError(caught);
    // m_maximum outlives a cancel, so once it has been quoted the page returns to ready without a
    // new prepare().
    if (!m_closed) m_phase = caught ? Phase::failed : m_maximum ? Phase::ready : Phase::idle;
    if (m_cancelJob && m_cancelId == id) m_cancelJob.reset();
    update();
    if (caught) {
        done.fail(caught);
    } else {
        done.complete();
    }
}

QCoro::Task<void> BitchatVoiceCaptureController::onClose() {
    // Set first, so that work(), sync() and playPreview() refuse from here on; the close itself
    // runs once, and repeated calls wait for the same result.
    m_closed = true;
    if (!m_closeJob) m_closeJob = SharedResult<void>::fromTask(close());
    const SharedResult<void> closing = *m_closeJob;
    co_await closing;
}

// A failed wait does not keep the later steps from running, and the first failure is thrown at the
// end, after the phase is set and closeLifecycle() has run. cancel() comes first, so that work and
// preview have ended before the output and the input are closed.
QCoro::Task<void> BitchatVoiceCaptureController::close() {
    std::exception_ptr first;
    const std::exception_ptr cancelled = (co_await outcomeOf(cancel())).failure;
    first = cancelled;
    const std::exception_ptr output = (co_await outcomeOf(m_opener->closeOutput())).failure;
    if (!first) first = output;
    // The microphone lease goes back whatever failed before.
    if (m_settings.input) {
        const std::exception_ptr input = (co_await outcomeOf(m_settings.input->close())).failure;
        if (!first) first = input;
    }
    m_phase = Phase::closed;
    keepError(first);
    closeLifecycle();
    if (first) std::rethrow_exception(first);
}

}  // namespace ulvox
