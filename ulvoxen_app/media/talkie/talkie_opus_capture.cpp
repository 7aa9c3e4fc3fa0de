/*
 * Feeds the lease's PCM stream into a TalkieOpusRecording and turns it into a clip when the press
 * ends. start() runs open() through startNow(), which cleans up with finish() if no stream came of
 * it; finish(), cancel() and close() all end in stop(). m_opening and m_finishing let an opening
 * and a stop that overlap find each other, while m_ended and m_failure decide whether a clip may
 * come out.
 */
#include "ulvoxen_app/media/talkie/talkie_opus_capture.h"

#include <utility>

#include <QByteArray>
#include <QCoroTask>

#include "ulvoxen_app/media/audio/audio_recorder.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"

namespace ulvox {

TalkieOpusCapture::TalkieOpusCapture(std::shared_ptr<AudioRecordingLease> lease, PacketCallback onPacket,
                                     FailureCallback onFailure, std::string opusLibrary)
    : m_lease(std::move(lease)),
      m_onPacket(std::move(onPacket)),
      m_onFailure(std::move(onFailure)),
      m_opusLibrary(std::move(opusLibrary)) {}

TalkieOpusCapture::~TalkieOpusCapture() {
    *m_alive = false;
    QObject::disconnect(m_subscription);
}

// Asking has an effect: a missing or false check sets m_ended, and the check is not consulted
// again until the next start().
bool TalkieOpusCapture::current() {
    if (m_closed || m_ended) return false;
    if (!m_check || !m_check()) m_ended = true;
    return !m_ended;
}

void TalkieOpusCapture::fail(std::exception_ptr failure) {
    if (m_failure) return;
    m_failure = failure;
    m_ended = true;
    if (m_onFailure) m_onFailure(failure);
}

SharedResult<bool> TalkieOpusCapture::start(std::function<bool()> check) {
    if (m_closed || m_finishing || m_recording) return SharedResult<bool>::completed(false);
    m_check = std::move(check);
    m_ended = false;
    m_failure = nullptr;
    if (!current()) return SharedResult<bool>::completed(false);
    return SharedResult<bool>::fromTask(startNow());
}

QCoro::Task<bool> TalkieOpusCapture::startNow() {
    // This copy outlives the capture, so after the wait the coroutine can tell that the object is
    // gone before it touches a member.
    const auto alive = m_alive;
    const auto opening = SharedResult<bool>::fromTask(open());
    m_opening = opening;
    bool started = false;
    try {
        started = co_await opening;
    } catch (...) {
        if (*alive) fail(std::current_exception());
    }
    if (!*alive) co_return false;
    // Cleared before finish() below, which would otherwise take the opening for one still in
    // flight.
    if (m_opening && m_opening->sameAs(opening)) m_opening.reset();
    if (started) co_return true;
    // Saved because stop() clears m_failure, and because after the next wait only locals are used.
    const auto failure = m_failure;
    const auto finishing = finish();
    try {
        co_await finishing;
    } catch (const std::exception&) {
        // The opening's own failure, raised below, is the one to report.
    }
    if (failure) std::rethrow_exception(failure);
    co_return false;
}

QCoro::Task<bool> TalkieOpusCapture::open() {
    const auto alive = m_alive;
    try {
        // Created before the stream is requested, so a finish() during the opening finds a
        // recording to stop and a second start() is refused.
        m_recording = std::make_unique<TalkieOpusRecording>(kMaximumSamples, m_onPacket, m_opusLibrary);
        // The order in the check matters: *alive is tested first, so current() is not called on a
        // destroyed capture.
        const auto streaming =
            m_lease->startPcm16Stream([this, alive]() -> std::optional<bool> { return *alive && current(); });
        auto stream = co_await streaming;
        if (!*alive) co_return false;
        if (stream && current()) {
            m_stream = std::move(stream);
            m_subscription = QObject::connect(m_stream.get(), &AudioByteStream::bytes,
                                              [this](const QByteArray& bytes) { takeChunk(bytes); });
            co_return true;
        }
    } catch (...) {
        if (!*alive) co_return false;
        fail(std::current_exception());
        co_return false;
    }
    // No stream, or a press that ended meanwhile, counts as a refusal rather than a failure:
    // m_failure stays empty and start() answers false.
    m_ended = true;
    co_return false;
}

void TalkieOpusCapture::takeChunk(const QByteArray& bytes) {
    // stop() takes m_recording away before it waits, so chunks still arriving during the wait are
    // dropped.
    if (!m_recording) return;
    if (!current()) return;
    try {
        m_recording->addPcm(
            ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<std::size_t>(bytes.size())));
    } catch (...) {
        fail(std::current_exception());
    }
}

SharedResult<std::optional<TalkieOpusClip>> TalkieOpusCapture::finish() {
    // Finishing before the microphone is open gives up the press, so the opening will not attach
    // its stream.
    if (m_opening) m_ended = true;
    if (m_finishing) return *m_finishing;
    const auto finishing = SharedResult<std::optional<TalkieOpusClip>>::fromTask(stop());
    // With nothing recorded, stop() can complete at once and has then already reset m_finishing;
    // storing its result here would make start() refuse from then on.
    if (!finishing.isFinished()) m_finishing = finishing;
    return finishing;
}

QCoro::Task<std::optional<TalkieOpusClip>> TalkieOpusCapture::stop() {
    const auto alive = m_alive;
    if (!m_recording) {
        m_finishing.reset();
        co_return std::nullopt;
    }
    auto recording = std::move(m_recording);
    std::exception_ptr stopFailure;
    try {
        const auto cancelling = m_lease->cancel();
        co_await cancelling;
        if (const auto opening = m_opening) {
            try {
                co_await *opening;
            } catch (const std::exception&) {
                // Its failure went to the failure path already.
            }
        }
    } catch (...) {
        stopFailure = std::current_exception();
    }
    if (!*alive) co_return std::nullopt;
    QObject::disconnect(m_subscription);
    m_stream.reset();
    // A failure of the stop itself takes precedence over one stored earlier; either way no clip is
    // made.
    const auto failure = stopFailure ? stopFailure : m_failure;
    if (stopFailure) m_ended = true;
    std::optional<TalkieOpusClip> clip;
    std::exception_ptr finishFailure = failure;
    // The check is asked one last time, so a press that lost its standing during the waits yields
    // nothing.
    if (!failure && current()) {
        try {
            clip = recording->finish();
        } catch (...) {
            finishFailure = std::current_exception();
        }
    }
    m_check = nullptr;
    m_failure = nullptr;
    recording->close();
    // Reset before the rethrow, so a failed finish also leaves the capture ready for another
    // start().
    m_finishing.reset();
    if (finishFailure) std::rethrow_exception(finishFailure);
    co_return clip;
}

SharedResult<std::optional<TalkieOpusClip>> TalkieOpusCapture::cancel() {
    // Set first, so that even a finish already waiting in stop() finds the capture ended and makes
    // no clip; a stored failure is still raised.
    m_ended = true;
    return finish();
}

SharedResult<std::optional<TalkieOpusClip>> TalkieOpusCapture::close() {
    // Unlike m_ended, this flag is not reset by start(), so later starts are refused.
    m_closed = true;
    return cancel();
}

}  // namespace ulvox
