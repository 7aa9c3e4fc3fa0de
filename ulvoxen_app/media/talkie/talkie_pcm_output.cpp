/*
 * Lends the platform's PCM player to one playback at a time, over a method channel whose calls
 * carry the playback's owner token. open() fills State::active before the player answers, and a
 * playback's own close() empties it only after the player has confirmed. Until then further opens
 * return null. The state is shared with the playbacks, so one of them can still reach the channel
 * after the output object is gone. A playback whose purpose no longer holds closes itself the next
 * time current() is asked.
 */
#include "ulvoxen_app/media/talkie/talkie_pcm_output.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

struct TalkiePcmOutput::State {
    State(PlatformChannels& channels, bool isSupported, TokenSource tokens)
        : channel(channels, kTalkiePcmChannel), supported(isSupported), newToken(std::move(tokens)) {}

    MethodChannel channel;
    bool supported;
    TokenSource newToken;
    // Stays filled after a refused close, so the player is not opened for someone else while it
    // may still be held.
    std::shared_ptr<TalkiePcmPlayback> active;
    bool closed = false;
};

TalkiePcmOutput::TalkiePcmOutput(PlatformChannels& channels, bool supported, TokenSource newToken)
    : m_state(std::make_shared<State>(channels, supported, std::move(newToken))) {}

// Emptying the slot also breaks the ownership cycle between the state and the playback, which hold
// shared pointers to each other.
TalkiePcmOutput::~TalkiePcmOutput() {
    m_state->closed = true;
    m_state->active.reset();
}

bool TalkiePcmOutput::supported() const { return m_state->supported; }

std::shared_ptr<TalkiePcmPlayback> TalkiePcmOutput::active() const { return m_state->active; }

QCoro::Task<std::shared_ptr<TalkiePcmPlayback>> TalkiePcmOutput::open(TalkiePcmPurpose purpose) {
    // The coroutine works on its own reference, because the output may be destroyed while it is
    // suspended.
    const auto state = m_state;
    if (!state->supported || state->closed || state->active || !purpose || !*purpose)
        co_return std::shared_ptr<TalkiePcmPlayback>();
    bool holds = false;
    try {
        // A purpose that throws counts as one that does not hold.
        holds = (*purpose)();
    } catch (...) {
        holds = false;
    }
    if (!holds) co_return std::shared_ptr<TalkiePcmPlayback>();
    auto playback = std::make_shared<TalkiePcmPlayback>(state, std::move(purpose), state->newToken());
    // Filled before the await, so a second open() during the start is turned away. current() also
    // needs to find the playback here.
    state->active = playback;
    std::exception_ptr failure;
    bool started = false;
    try {
        started = co_await playback->start();
    } catch (...) {
        failure = std::current_exception();
    }
    // The purpose may have lapsed while the player was opening. current() then starts a close
    // itself, and the close() below joins it.
    if (started && playback->current()) co_return playback;
    if (failure) {
        try {
            co_await playback->close();
        } catch (const std::exception&) {
            // The open's own failure is the one the caller needs.
        }
        std::rethrow_exception(failure);
    }
    // With no earlier failure to protect, a failed close does reach the caller.
    co_await playback->close();
    co_return std::shared_ptr<TalkiePcmPlayback>();
}

QCoro::Task<void> TalkiePcmOutput::stop() {
    if (const auto playback = m_state->active) co_await playback->close();
}

QCoro::Task<void> TalkiePcmOutput::stopFor(TalkiePcmPurpose purpose) {
    const auto playback = m_state->active;
    // Compares pointers, so a caller cannot stop a playback opened for another purpose.
    if (playback && purpose && playback->purpose() == purpose) co_await playback->close();
}

QCoro::Task<void> TalkiePcmOutput::close() {
    // Marked closed before stopping, so no new playback can be opened while the stop is waiting.
    m_state->closed = true;
    co_await stop();
}

TalkiePcmPlayback::TalkiePcmPlayback(std::shared_ptr<TalkiePcmOutput::State> output, TalkiePcmPurpose purpose,
                                     std::string owner)
    : m_output(std::move(output)), m_purpose(std::move(purpose)), m_owner(std::move(owner)) {}

TalkiePcmPlayback::~TalkiePcmPlayback() = default;

Value TalkiePcmPlayback::ownerArguments() const { return Value(ValueMap{{Value("owner"), Value(m_owner)}}); }

// Holding self by value keeps the playback, and through it the channel, alive until the reply
// arrives.
QCoro::Task<Value> TalkiePcmPlayback::call(std::shared_ptr<TalkiePcmPlayback> self, std::string method,
                                           Value arguments) {
    co_return co_await self->m_output->channel.invokeMethod(std::move(method), std::move(arguments));
}

QCoro::Task<bool> TalkiePcmPlayback::start() {
    // The open call is sent once and shared; closeNow() waits on the same result.
    if (!m_open) {
        auto self = shared_from_this();
        m_open = SharedResult<bool>::fromTask([](std::shared_ptr<TalkiePcmPlayback> playback) -> QCoro::Task<bool> {
            const Value answer = co_await call(playback, "open", playback->ownerArguments());
            co_return answeredTrue(answer);
        }(self));
    }
    const auto open = *m_open;
    co_return co_await open;
}

// This check has a side effect: the first time the claim fails, it starts the close. Once m_closed
// is set it answers false without asking the purpose.
bool TalkiePcmPlayback::current() {
    if (m_closed) return false;
    bool holds = !m_output->closed && m_output->active.get() == this;
    if (holds) {
        try {
            holds = m_purpose && *m_purpose && (*m_purpose)();
        } catch (...) {
            holds = false;
        }
    }
    if (!holds) {
        // Closed for good; the player is told so in the background, and a
        // refusal there leaves the playback active for the next close.
        (void)close();
    }
    return holds;
}

QCoro::Task<int> TalkiePcmPlayback::write(std::vector<std::int16_t> pcm) {
    auto self = shared_from_this();
    // A playback that is over or finished takes zero samples instead of throwing, so a caller
    // overtaken by a close sees no error.
    if (!current() || m_finished) co_return 0;
    if (pcm.empty() || pcm.size() > static_cast<std::size_t>(TalkiePcmOutput::kMaxWriteSamples)) {
        throw ArgumentError("Invalid argument (pcm.length): " + std::to_string(pcm.size()));
    }
    if (m_inFlight) throw StateError("Talkie PCM write already pending");
    Bytes bytes;
    bytes.reserve(pcm.size() * 2);
    for (const auto sample : pcm) {
        // Each sample goes out low byte first: -2 is 0xFFFE and becomes FE, FF.
        const auto value = static_cast<std::uint16_t>(sample);
        bytes.push_back(static_cast<std::uint8_t>(value & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    ValueMap arguments{{Value("owner"), Value(m_owner)}, {Value("pcm"), Value(std::move(bytes))}};
    const auto operation = SharedResult<Value>::fromTask(call(self, "write", Value(std::move(arguments))));
    // Recorded so that closeNow() can wait for it and a second write or finish is refused.
    m_inFlight = operation;
    Value answer;
    try {
        answer = co_await operation;
    } catch (...) {
        if (m_inFlight && m_inFlight->sameAs(operation)) m_inFlight.reset();
        throw;
    }
    if (m_inFlight && m_inFlight->sameAs(operation)) m_inFlight.reset();
    // After a close during the call the answer is zero, whatever number the player returned.
    if (!current()) co_return 0;
    const auto* accepted = answer.integer();
    // For 960 samples only 0 to 960 is valid; a larger count would make the caller's remainder
    // start past the end of its samples.
    if (accepted == nullptr || *accepted < 0 || *accepted > static_cast<std::int64_t>(pcm.size())) {
        throw StateError("Invalid PCM write result");
    }
    co_return static_cast<int>(*accepted);
}

QCoro::Task<bool> TalkiePcmPlayback::finish() {
    auto self = shared_from_this();
    if (m_finished || !current()) co_return false;
    if (m_inFlight) throw StateError("Talkie PCM write already pending");
    // Set before the call and kept if it fails, so later writes return zero and a second finish
    // returns false.
    m_finished = true;
    const auto operation = SharedResult<Value>::fromTask(call(self, "finish", ownerArguments()));
    m_inFlight = operation;
    Value answer;
    try {
        answer = co_await operation;
    } catch (...) {
        if (m_inFlight && m_inFlight->sameAs(operation)) m_inFlight.reset();
        throw;
    }
    if (m_inFlight && m_inFlight->sameAs(operation)) m_inFlight.reset();
    co_return answeredTrue(answer) && current();
}

// Joins a close under way and answers at once after a confirmed one. After a failed close neither
// holds, so the next call asks the player again, while m_closed keeps writes out.
SharedResult<void> TalkiePcmPlayback::close() {
    m_closed = true;
    if (m_closing) return *m_closing;
    if (m_released) return SharedResult<void>::completed();
    const auto closing = SharedResult<void>::fromTask(closeNow(shared_from_this()));
    // A close that settled at once has already forgotten itself.
    if (!closing.isFinished()) m_closing = closing;
    return closing;
}

QCoro::Task<void> TalkiePcmPlayback::closeNow(std::shared_ptr<TalkiePcmPlayback> self) {
    const auto waitInFlight = [](std::shared_ptr<TalkiePcmPlayback> playback) -> QCoro::Task<void> {
        if (const auto operation = playback->m_inFlight) {
            try {
                co_await *operation;
            } catch (const std::exception&) {
                // The operation's own caller has its failure.
            }
        }
    };
    std::exception_ptr failure;
    try {
        // Waits for the open to settle first, so the player does not get the close while its open
        // is unanswered.
        if (const auto open = self->m_open) {
            try {
                co_await *open;
            } catch (const std::exception&) {
                // The opener has this failure.
            }
        }
        const Value answer = co_await call(self, "close", self->ownerArguments());
        if (!answeredTrue(answer)) throw StateError("Talkie PCM closure unavailable");
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The slot stays filled here, and clearing m_closing is what allows another attempt.
        co_await waitInFlight(self);
        self->m_closing.reset();
        std::rethrow_exception(failure);
    }
    co_await waitInFlight(self);
    // The slot is emptied only if it still holds this playback; the output's destructor may have
    // emptied it already.
    if (self->m_output->active == self) self->m_output->active.reset();
    self->m_released = true;
    self->m_closing.reset();
}

}  // namespace ulvox
