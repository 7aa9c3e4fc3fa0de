/*
 * Turns room state and offered clips into one running pump. context, offer, discard and retryStop
 * change the state or repeat a stop and then call kick, which starts a pump unless one is running;
 * the pump claims, loads and plays the front clip, and runPump kicks again when it ends. Stops go
 * through m_stops, and their outcome in m_stopFailed feeds mayRun, the condition for taking a
 * clip. m_generation ties a clip to the state it was taken under, so code that invalidates the
 * clip in flight raises it before asking for the stop.
 */
#include "ulvoxen_app/media/talkie/talkie_playback_queue.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcTalkiePlayback, "ulvox.talkie.playback")
}  // namespace

TalkiePlaybackQueue::TalkiePlaybackQueue(TalkiePlaybackRoom& room, bool listenByChoice)
    : m_room(room), m_listenByChoice(listenByChoice) {}

TalkiePlaybackQueue::~TalkiePlaybackQueue() = default;

bool TalkiePlaybackQueue::mayRun() const { return m_listening && !m_stopFailed && !m_closed && !m_suspended; }

void TalkiePlaybackQueue::context(bool suspended, bool visible, bool audible, bool listening, bool active) {
    if (m_closed) return;
    const bool effective = visible && audible && active && (m_listenByChoice ? listening : true);
    if (effective == m_listening && suspended == m_suspended) return;
    m_listening = effective;
    m_suspended = suspended;
    ++m_generation;
    // Losing the right to be heard empties the queue, while a suspension alone keeps the waiting
    // clips for a kick after it ends.
    if (!m_listening) m_waiting.clear();
    if (!m_listening || m_suspended) requestStop();
    notify();
    kick();
}

bool TalkiePlaybackQueue::offer(const std::string& clipId) {
    if (!m_listening || m_stopFailed || m_closed) return false;
    // The limit counts waiting clips only: with one clip playing, 20 more fit and the next offer
    // is refused.
    if (m_current == clipId || tracks(clipId) || m_waiting.size() >= kCapacity) return false;
    m_waiting.push_back(clipId);
    notify();
    kick();
    return true;
}

void TalkiePlaybackQueue::discard(const std::string& clipId) {
    if (m_closed) return;
    const bool wasWaiting = std::erase(m_waiting, clipId) > 0;
    // m_discarded keeps a second discard of the playing clip from asking for another stop.
    if (m_current == clipId && m_discarded != clipId) {
        m_discarded = clipId;
        ++m_generation;
        requestStop();
    } else if (!wasWaiting) {
        return;
    }
    notify();
    kick();
}

bool TalkiePlaybackQueue::tracks(const std::string& clipId) const {
    return m_current == clipId || std::find(m_waiting.begin(), m_waiting.end(), clipId) != m_waiting.end();
}

void TalkiePlaybackQueue::kick() {
    if (!mayRun() || m_pump || m_waiting.empty()) return;
    SharedResult<void> done;
    // Set before the task starts, so a kick made from inside the pump finds it and starts no
    // second one.
    m_pump = done;
    m_tasks.start([this, done] { return runPump(done); }, "talkie playback pump");
}

QCoro::Task<void> TalkiePlaybackQueue::runPump(SharedResult<void> done) {
    try {
        co_await pump();
    } catch (...) {
        qCWarning(lcTalkiePlayback) << "talkie playback ended:" << describeException(std::current_exception()).c_str();
    }
    if (m_pump && m_pump->sameAs(done)) m_pump.reset();
    done.complete();
    // Kicks made while m_pump was set did nothing, so look once more for clips left waiting.
    kick();
}

QCoro::Task<void> TalkiePlaybackQueue::pump() {
    co_await m_stops.drained();
    while (mayRun() && !m_waiting.empty()) {
        const auto generation = m_generation;
        const std::string clipId = m_waiting.front();
        m_waiting.erase(m_waiting.begin());
        m_current = clipId;
        notify();
        // Checked after claim and again after load, as a discard or a suspension may come during
        // either wait.
        const auto stillCurrent = [this, generation] { return mayRun() && m_generation == generation; };
        std::exception_ptr failure;
        try {
            const bool claimed = co_await m_room.claim(clipId);
            if (claimed && stillCurrent()) {
                auto clip = co_await m_room.load(clipId);
                if (clip && stillCurrent()) co_await m_room.play(std::move(*clip));
            }
        } catch (...) {
            // A handler cannot co_await, so the error is carried out of it and the stop is awaited
            // below.
            failure = std::current_exception();
        }
        if (failure) {
            m_lastError = failure;
            requestStop();
            co_await m_stops.drained();
        }
        m_current.reset();
        m_discarded.reset();
        notify();
    }
}

void TalkiePlaybackQueue::requestStop() {
    (void)m_stops.run([this] { return stopStep(); });
}

QCoro::Task<void> TalkiePlaybackQueue::stopStep() {
    try {
        co_await m_room.stop();
        m_stopFailed = false;
    } catch (...) {
        m_stopFailed = true;
        m_lastError = std::current_exception();
    }
    notify();
}

QCoro::Task<bool> TalkiePlaybackQueue::retryStop() {
    if (m_closed) co_return false;
    if (!m_stopFailed) co_return true;
    requestStop();
    co_await m_stops.drained();
    kick();
    co_return !m_stopFailed;
}

QCoro::Task<void> TalkiePlaybackQueue::drain() {
    co_await m_stops.drained();
    if (m_pump) {
        // A copy, because runPump resets m_pump before it completes the result awaited here.
        const auto pump = *m_pump;
        co_await pump;
    }
    if (m_stopFailed && m_lastError) std::rethrow_exception(m_lastError);
}

SharedResult<void> TalkiePlaybackQueue::close() {
    if (m_close) return *m_close;
    // Set first, so that offer, discard and context turn callers away while the shutdown waits.
    m_closed = true;
    m_listening = false;
    ++m_generation;
    m_waiting.clear();
    requestStop();
    m_close = m_tasks.run([this] { return closeNow(); }, "talkie playback close");
    return *m_close;
}

QCoro::Task<void> TalkiePlaybackQueue::closeNow() {
    co_await m_stops.drained();
    if (m_pump) {
        const auto pump = *m_pump;
        co_await pump;
    }
}

void TalkiePlaybackQueue::notify() {
    try {
        m_room.changed();
    } catch (...) {
        qCWarning(lcTalkiePlayback) << "talkie room change callback failed:"
                                    << describeException(std::current_exception()).c_str();
    }
}

}  // namespace ulvox
