/*
 * Runs playback as a loop of single steps: a packet arms the timer, the timer runs advance(), and
 * a step that answers true arms the timer again for m_nextFrame. A step that answers false or
 * throws sets m_ended and starts the release, which stops the output, waits for a step still
 * running and then reports drained. m_notAllowed and m_ended go from false to true and stay there.
 * Either can change while a step is suspended, so advance() asks current() again before it goes
 * on.
 */
#include "ulvoxen_app/media/talkie/talkie_opus_live_playback.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_opus/binding/talkie_opus_codec.h"
#include "ulvox_protocol/voice/talkie_opus_reception.h"

namespace ulvox {
namespace {

// Rounds up so the timer does not fire before the frame is due: 19,200 us becomes 20 ms. A time
// already past gives zero, not a negative interval.
std::chrono::milliseconds roundedUp(std::chrono::microseconds duration) {
    if (duration <= std::chrono::microseconds::zero()) return std::chrono::milliseconds::zero();
    return std::chrono::ceil<std::chrono::milliseconds>(duration);
}

}  // namespace

TalkieOpusLivePlayback::TalkieOpusLivePlayback(Collaborators collaborators, TimerFactory& timers,
                                               TalkiePcmOutput& output, std::shared_ptr<TalkieOpusReception> reception,
                                               std::string opusLibrary)
    : m_collaborators(std::move(collaborators)),
      m_timers(timers),
      m_output(output),
      m_reception(std::move(reception)),
      m_opusLibrary(std::move(opusLibrary)),
      m_expiry(m_collaborators.clock() + kLifetime) {
    // One function object serves for the whole life, because stopFor() recognises the claim by its
    // pointer, not by what the function answers.
    m_outputPurpose = std::make_shared<const std::function<bool()>>([this] { return current(); });
}

TalkieOpusLivePlayback::~TalkieOpusLivePlayback() {
    m_notAllowed = true;
    m_ended = true;
    if (m_timer) m_timer->stop();
}

// Latches: after one refusal, or with no check set, the collaborator is not asked again and the
// answer stays false.
bool TalkieOpusLivePlayback::allowedNow() {
    if (m_notAllowed) return false;
    if (!m_collaborators.allowed || !m_collaborators.allowed()) m_notAllowed = true;
    return !m_notAllowed;
}

bool TalkieOpusLivePlayback::current() { return !m_ended && m_collaborators.clock() < m_expiry && allowedNow(); }

void TalkieOpusLivePlayback::acceptPackets(std::int64_t first, std::span<const Bytes> packets) {
    if (!allowedNow()) return;
    // Later packets are still stored, but the first accepted call alone sets the start. Accepted
    // at 1,000,000 us, the first frame is due at 1,140,000 us.
    if (!m_reception->add(first, packets) || m_ended || m_nextFrame) return;
    if (current()) {
        m_nextFrame = m_collaborators.clock() + kStartDelay;
        schedule();
    }
}

void TalkieOpusLivePlayback::schedule() {
    // Returns while a step runs because that step's settling calls schedule() again; a second
    // timer here would run two steps at once.
    if (!m_nextFrame || (m_timer && m_timer->isActive()) || m_step) return;
    if (!current()) {
        // Closed as close() does: no longer allowed, nothing armed.
        m_notAllowed = true;
        if (m_timer) m_timer->stop();
        releaseReportingFailures();
        return;
    }
    if (!m_timer) {
        m_timer = m_timers.createSingleShot(std::chrono::milliseconds::zero());
        QObject::connect(m_timer.get(), &Timer::fired, [this] { runStep(); });
    }
    m_timer->start(roundedUp(*m_nextFrame - m_collaborators.clock()));
}

void TalkieOpusLivePlayback::runStep() {
    // The step is kept as a shared result, so both the settling task below and releaseNow() can
    // wait for it. m_step is set before the settling task starts, since that task clears it.
    const auto step = m_tasks.run([this]() -> QCoro::Task<bool> { co_return co_await advance(); }, "talkie frame step");
    m_step = step;
    m_tasks.start(
        [this, step]() -> QCoro::Task<void> {
            bool more = false;
            std::exception_ptr failure;
            try {
                more = co_await step.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            // Cleared before schedule(), which would otherwise see a step still running and arm
            // nothing.
            m_step.reset();
            if (more) {
                schedule();
                co_return;
            }
            m_ended = true;
            if (failure) reportFailure(failure);
            releaseReportingFailures();
        },
        "talkie frame settle");
}

QCoro::Task<bool> TalkieOpusLivePlayback::advance() {
    if (!current()) co_return false;
    // Kept across steps, so the device is prepared once and later steps wait on the same result.
    if (!m_prepare) m_prepare = SharedResult<void>::fromTask(m_collaborators.prepare());
    const auto prepare = *m_prepare;
    co_await prepare.wait(m_tasks.token());
    if (!current()) co_return false;
    if (!m_playbackOpened) {
        // Set before the await, so the output is opened at most once. If open() yields nothing,
        // the check below ends the playback.
        m_playbackOpened = true;
        m_pcm = co_await m_output.open(m_outputPurpose);
    }
    if (!m_pcm || !current()) co_return false;
    const auto announced = m_reception->announcedCount();
    // The end needs both an empty remainder and every announced index consumed: with 50 announced,
    // index 49 is the last played and m_nextIndex 50 finishes. Without an announcement, missing
    // packets go on being concealed.
    if (!m_remainder && announced && m_nextIndex >= *announced) {
        const auto pcm = m_pcm;
        co_await pcm->finish();
        co_return false;
    }
    std::vector<std::int16_t> samples;
    // The unaccepted tail of a frame goes first and leaves m_nextIndex alone, so no samples are
    // skipped.
    if (m_remainder) {
        samples = std::move(*m_remainder);
        m_remainder.reset();
    } else {
        if (!m_decoder) m_decoder = std::make_unique<TalkieOpusDecoder>(m_opusLibrary);
        const auto packet = m_reception->packet(m_nextIndex);
        // The index moves on whether or not the packet was there, so one that arrives after its
        // turn is not played.
        samples = packet ? m_decoder->decode(ByteView(*packet)) : m_decoder->decode(std::nullopt);
        ++m_nextIndex;
    }
    // The local copy keeps the player object alive if releaseNow() empties m_pcm during the write.
    const auto pcm = m_pcm;
    const int accepted = co_await pcm->write(samples);
    if (!current()) co_return false;
    if (accepted > 0 && !m_audibleReported) {
        m_audibleReported = true;
        if (m_collaborators.audible) m_collaborators.audible();
    }
    if (accepted < static_cast<int>(samples.size())) {
        // If 600 of 960 samples are accepted, the last 360 wait for the next step; if none are,
        // the whole frame does.
        m_remainder = std::vector<std::int16_t>(samples.begin() + accepted, samples.end());
    }
    // Lost time is not caught up with a burst. A frame due at 1,140,000 us and written at
    // 1,145,000 us puts the next at 1,165,000 us, not 1,160,000 us.
    m_nextFrame = std::max(*m_nextFrame + kFramePeriod, m_collaborators.clock() + kFramePeriod);
    co_return true;
}

SharedResult<void> TalkieOpusLivePlayback::close() {
    m_notAllowed = true;
    if (m_timer) m_timer->stop();
    return release();
}

SharedResult<void> TalkieOpusLivePlayback::release() {
    if (m_release) return *m_release;
    const auto release =
        m_tasks.run([this]() -> QCoro::Task<void> { co_await releaseNow(); }, "talkie playback release");
    // A release that finished at once has already cleared m_release; storing it now would make
    // later calls return that old result.
    if (!release.isFinished()) m_release = release;
    return release;
}

QCoro::Task<void> TalkieOpusLivePlayback::releaseNow() {
    std::exception_ptr failure;
    try {
        const auto purpose = m_outputPurpose;
        // The output is stopped before the step is awaited, so a step suspended in a write is not
        // waited for with the player still open.
        co_await m_output.stopFor(purpose);
        if (const auto step = m_step) {
            try {
                co_await step->wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (const std::exception&) {
                // The step's own settling reports it.
            }
        }
        if (const auto pcm = std::exchange(m_pcm, nullptr)) co_await pcm->close();
        // A failure above skips this report and leaves the flag unset, so a later release can
        // still make it.
        if (!m_drainedReported) {
            m_drainedReported = true;
            if (m_collaborators.drained) m_collaborators.drained();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after a failure too. m_release is cleared before the rethrow, so the next call starts a
    // fresh release.
    if (m_decoder) m_decoder->close();
    m_decoder.reset();
    m_remainder.reset();
    m_release.reset();
    if (failure) std::rethrow_exception(failure);
}

void TalkieOpusLivePlayback::reportFailure(std::exception_ptr failure) {
    if (m_collaborators.failed) m_collaborators.failed(std::move(failure));
}

void TalkieOpusLivePlayback::releaseReportingFailures() {
    const auto release = this->release();
    m_tasks.start(
        [this, release]() -> QCoro::Task<void> {
            try {
                co_await release.wait(m_tasks.token());
            } catch (const OperationCancelled&) {
                throw;
            } catch (...) {
                reportFailure(std::current_exception());
            }
        },
        "talkie playback release report");
}

}  // namespace ulvox
