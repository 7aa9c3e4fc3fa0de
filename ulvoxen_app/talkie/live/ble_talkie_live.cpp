/*
 * Keeps one TalkieBleAudio part bound to the room's current Bluetooth port and passes presses to
 * it. synchronize() binds a part when the room allows live talk and has a port, and withdraws it
 * when either is gone; binding again takes another call. A running capture may outlast a lost
 * route, so finishNow() synchronizes once more after it. Two counters reject late callers: the
 * generation tells a part's host whether that part is still in use, and the press number tells a
 * press whether it is still the current one. The owner calls close() to end the work.
 */
#include "ulvoxen_app/talkie/live/ble_talkie_live.h"

#include <utility>

#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcBleTalkieLive, "ulvox.talkie.ble.mode")

}  // namespace

// The mode as the host of one audio part: that part is active only while it
// is still the mode's.
class BleTalkieLive::AudioHost final : public TalkieBleAudioHost {
public:
    AudioHost(BleTalkieLive& mode, std::uint64_t generation) : m_mode(mode), m_generation(generation) {}

    // False as soon as the part is being withdrawn, even though it still exists, so work it has
    // under way can see that it no longer counts.
    bool active() const override { return m_mode.owns(m_generation) && m_mode.m_room.allowed(); }
    bool listenAllowed() const override { return m_mode.m_room.canListen(); }
    bool authorAllowed(const std::string& author) const override { return m_mode.m_room.authorAllowed(author); }
    QCoro::Task<void> stopClips() override { co_await m_mode.m_room.stopClips(); }
    QCoro::Task<void> retainOutgoing(std::string burst, TalkieOpusPress press, Check current) override {
        // Kept whether or not the live end reached the contact.
        const bool kept = co_await m_mode.m_room.retainOutgoing(std::move(burst), press.clip.bytes, current);
        if (kept) {
            ++m_mode.m_keptTalks;
            m_mode.notify();
        }
    }
    QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                     std::shared_ptr<TalkieOpusReception> reception, Check current) override {
        co_await m_mode.m_room.retainIncoming(std::move(author), std::move(finish), std::move(reception),
                                              std::move(current));
    }
    void retainIncomingPackets(const std::string& author, const TalkieBleSignal& audio, Check current) override {
        m_mode.m_room.retainIncomingPackets(author, audio, std::move(current));
    }

private:
    BleTalkieLive& m_mode;
    std::uint64_t m_generation;
};

BleTalkieLive::BleTalkieLive(BleTalkieLiveSetup setup, BleTalkieLiveRoom& room)
    : m_setup(std::move(setup)), m_room(room) {
    // These three are dereferenced or called later without another check, so a setup lacking one
    // is refused here.
    if (!m_setup.channels || !m_setup.timers || !m_setup.clock) throw StateError(kIncomplete);
    m_pcm = std::make_unique<TalkiePcmOutput>(*m_setup.channels, true, [] { return newToken(); });
}

// Cut here, before the members go, because destroying the part could otherwise signal into a mode
// that is half gone.
BleTalkieLive::~BleTalkieLive() { QObject::disconnect(m_audioChanges); }

void BleTalkieLive::notify() {
    if (!m_closed) Q_EMIT changed();
}

// A part bound as generation 1 gets false once a successor is bound as 2, and every part gets
// false during a withdrawal or after close().
bool BleTalkieLive::owns(std::uint64_t generation) const {
    return !m_closed && !m_retiring && m_audio && generation == m_generation;
}

bool BleTalkieLive::available() const { return !m_retiring && m_audio && m_audio->available(); }

bool BleTalkieLive::listening() const { return available() && m_audio->listening(); }

bool BleTalkieLive::canListen() const { return available() && m_room.canListen(); }

bool BleTalkieLive::canSpeak() const { return available() && m_audio->canSpeak(); }

// A part on its way out counts as busy even when it is neither sending nor receiving.
bool BleTalkieLive::busy() const { return (m_retiring && m_audio) || (m_audio && m_audio->busy()); }

bool BleTalkieLive::sending() const { return m_audio && m_audio->sending(); }

bool BleTalkieLive::receiving() const { return m_audio && m_audio->receiving(); }

bool BleTalkieLive::connected() const { return m_audio && (m_audio->capturing() || m_audio->audible()); }

bool BleTalkieLive::stopping() const { return (m_audio && m_audio->finishing()) || m_withdrawing.has_value(); }

bool BleTalkieLive::locked() const { return m_audio && m_audio->locked(); }

std::chrono::microseconds BleTalkieLive::elapsed() const {
    return m_audio ? m_audio->elapsed() : std::chrono::microseconds::zero();
}

// A failed withdrawal hides the part's own error until a withdrawal succeeds or retry() clears it.
std::exception_ptr BleTalkieLive::lastError() const {
    if (m_withdrawError) return m_withdrawError;
    return m_audio ? m_audio->lastError() : nullptr;
}

std::optional<std::string> BleTalkieLive::speakerName() const {
    if (!m_audio) return std::nullopt;
    const auto author = m_audio->audibleAuthor();
    if (!author) return std::nullopt;
    return m_room.nameOf(*author);
}

void BleTalkieLive::setListening(bool listening) {
    if (available() && listening != this->listening()) m_audio->setListening(listening);
}

void BleTalkieLive::lock() {
    if (m_audio) m_audio->lock();
}

void BleTalkieLive::synchronize() {
    // While a part is being withdrawn nothing new is bound; call again after the withdrawal to
    // bind the next port.
    if (m_closed || m_retiring) return;
    const bool allowed = m_room.allowed();
    auto port = allowed ? m_room.port() : std::nullopt;
    if (!m_audio) {
        if (port) bind(std::move(*port));
        return;
    }
    // The transport hands out the same port while it is current, so a port
    // that went stale, or none, is a change of route.
    const bool changedPort = !port || !m_boundPort || !m_boundPort->current || !m_boundPort->current();
    // A running capture may finish on its old route while live talk holds.
    if (changedPort && (!allowed || !m_audio->capturing())) {
        m_tasks.start(
            [this]() -> QCoro::Task<void> {
                try {
                    co_await withdraw();
                } catch (...) {
                    qCDebug(lcBleTalkieLive) << "withdraw:" << describeException(std::current_exception()).c_str();
                }
            },
            "talkie mode withdraw");
    }
}

void BleTalkieLive::bind(transport::TalkieBlePort port) {
    // Raised before the host is made, so the host carries the number that owns() will compare
    // with.
    const auto generation = ++m_generation;
    m_audioHost = std::make_unique<AudioHost>(*this, generation);
    TalkieBleAudio::Setup setup;
    setup.maximumPacketBytes = m_setup.maximumPacketBytes;
    setup.localId = m_setup.localId;
    setup.peerId = m_setup.peerId;
    setup.lease = m_setup.lease;
    setup.opusLibrary = m_setup.opusLibrary;
    // A copy stays here for the staleness check in synchronize(), as the port itself is moved into
    // the part.
    m_boundPort = port;
    m_audio = std::make_unique<TalkieBleAudio>(std::move(setup), std::move(port), *m_pcm, m_setup.clock,
                                               *m_setup.timers, *m_audioHost);
    m_audioChanges = QObject::connect(m_audio.get(), &TalkieBleAudio::changed, this, [this] { notify(); });
    notify();
}

// Callers during a withdrawal share its result. If closing the part fails, m_retiring stays set
// and the part stays in place, so only another withdraw(), as from retry() or close(), can free
// the mode.
SharedResult<void> BleTalkieLive::withdraw() {
    if (!m_audio) return SharedResult<void>::completed();
    m_retiring = true;
    // Makes the check of any press under way fail, so its talk is not kept.
    m_press = 0;
    if (m_withdrawing) return *m_withdrawing;
    auto running = std::make_shared<bool>(true);
    auto result = m_tasks.run(
        [this, running]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await withdrawNow();
            } catch (...) {
                error = std::current_exception();
                if (!m_withdrawError) m_withdrawError = error;
            }
            *running = false;
            m_withdrawing.reset();
            notify();
            if (error) std::rethrow_exception(error);
        },
        "talkie mode withdraw");
    // The task may be done before run() returns, having already cleared m_withdrawing. Storing the
    // result then would leave stopping() true for good.
    if (*running) m_withdrawing = result;
    notify();
    return result;
}

QCoro::Task<void> BleTalkieLive::withdrawNow() {
    // A throw here skips everything below and leaves the part bound. On success the part goes
    // before its host, which it refers to.
    auto closing = m_audio->close();
    co_await closing;
    QObject::disconnect(m_audioChanges);
    m_audio.reset();
    m_audioHost.reset();
    m_boundPort.reset();
    m_retiring = false;
    m_withdrawError = nullptr;
}

SharedResult<bool> BleTalkieLive::start(bool locked) {
    if (!m_audio || !canSpeak()) return SharedResult<bool>::completed(false);
    const auto press = ++m_presses;
    // m_press holds the current press, or 0 for none. If press 1 is cancelled and press 2 begins,
    // a late check for press 1 compares 2 with 1 and fails.
    m_press = press;
    return m_tasks.run([this, press, locked]() -> QCoro::Task<bool> { co_return co_await startNow(press, locked); },
                       "talkie mode press");
}

QCoro::Task<bool> BleTalkieLive::startNow(std::uint64_t press, bool locked) {
    auto starting = m_audio->start(locked, [this, press] { return m_press == press && m_room.allowed(); });
    const auto outcome = co_await starting;
    if (outcome == TalkieBleStart::granted) co_return true;
    // Cleared only if it is still this press, so that a refused start can't wipe out a newer one.
    if (m_press == press) m_press = 0;
    co_return false;
}

SharedResult<void> BleTalkieLive::release() {
    // A locked press goes on after the button is let go; finish() or cancel() ends it.
    if (locked()) return SharedResult<void>::completed();
    return finish();
}

SharedResult<void> BleTalkieLive::finish() {
    if (m_retiring) return m_withdrawing ? *m_withdrawing : SharedResult<void>::completed();
    if (!m_audio || m_press == 0) return SharedResult<void>::completed();
    // m_press stays set while the talk is finished, because the check that lets it be kept
    // compares against it.
    const auto press = m_press;
    return m_tasks.run([this, press]() -> QCoro::Task<void> { co_await finishNow(press, true); }, "talkie mode finish");
}

SharedResult<void> BleTalkieLive::cancel() {
    if (!m_audio || m_press == 0) return SharedResult<void>::completed();
    // Set to 0 at once, not in the task, so a start that is still pending fails its check too.
    const auto press = std::exchange(m_press, 0);
    return m_tasks.run([this, press]() -> QCoro::Task<void> { co_await finishNow(press, false); },
                       "talkie mode cancel");
}

QCoro::Task<void> BleTalkieLive::finishNow(std::uint64_t press, bool keep) {
    std::exception_ptr error;
    try {
        auto finishing = keep ? m_audio->finish([this, press] { return m_press == press && m_room.allowed(); })
                              : m_audio->finish([] { return false; });
        co_await finishing;
    } catch (...) {
        error = std::current_exception();
    }
    if (m_press == press) m_press = 0;
    // Runs even after a failure, because a part whose route was lost during the capture is waiting
    // for this call.
    synchronize();
    if (error) std::rethrow_exception(error);
}

SharedResult<void> BleTalkieLive::retry() {
    return m_tasks.run(
        [this]() -> QCoro::Task<void> {
            // Still retiring means a withdrawal is running or has failed; it is joined or tried
            // again before synchronize() may bind a new part.
            if (m_retiring) {
                try {
                    co_await withdraw();
                } catch (...) {
                    qCDebug(lcBleTalkieLive) << "retry:" << describeException(std::current_exception()).c_str();
                }
            }
            m_withdrawError = nullptr;
            notify();
            synchronize();
        },
        "talkie mode retry");
}

SharedResult<void> BleTalkieLive::close() {
    if (m_closing) return *m_closing;
    // Set first, so that no further part is bound, no change is signalled and the current part
    // loses its standing. Later calls share the first one's result.
    m_closed = true;
    // `self` is a parameter because a coroutine copies its parameters into its frame, while
    // captures would die with the temporary lambda.
    m_closing = SharedResult<void>::fromTask([](BleTalkieLive* self) -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            co_await self->withdraw();
        } catch (...) {
            error = std::current_exception();
        }
        // The withdrawal runs as one of these tasks, so it comes first; the player goes last
        // because the part writes to it. An error waits until both are closed.
        co_await self->m_tasks.close();
        co_await self->m_pcm->close();
        if (error) std::rethrow_exception(error);
    }(this));
    return *m_closing;
}

// Returns null on platforms other than Apple's and Android, so callers have to check the result.
std::unique_ptr<BleTalkieLive> createBleTalkieLive(BleTalkieLiveSetup setup, BleTalkieLiveRoom& room) {
#if defined(__APPLE__) || defined(__ANDROID__)
    return std::make_unique<BleTalkieLive>(std::move(setup), room);
#else
    (void)setup;
    (void)room;
    return nullptr;
#endif
}

}  // namespace ulvox
