/*
 * Runs the return voice and calming sound outputs for both sides of a monitoring session, with one
 * slot, m_output, that holds at most one of them. refresh() has to find the session active and
 * reserve a port before signals can flow. Incoming signals that pass the sequence rules go to a
 * handler, which reserves the slot or moves its output on, and longer steps are chained on that
 * output's work. Stop signals, timeouts, failures, lost permission and closing all lead to
 * stopOutput(), and the slot becomes free only when the release it starts has succeeded.
 */
#include "ulvoxen_app/monitor/baby_monitor_outputs.h"

#include <utility>
#include <variant>

#include <QCoroTask>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/live/local_audio_peer.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/media/live/talkie_live_burst.h"
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"

namespace ulvox {

namespace {
using M = BabyMonitorMethod;
namespace cap = babyMonitorCapability;

constexpr const char* kOutputVoiceUnavailable = "Return voice unavailable";
constexpr const char* kOutputSoundUnavailable = "Local monitor sound unavailable";
constexpr const char* kOutputMicrophoneUnavailable = "Return voice microphone unavailable";
constexpr const char* kOutputOriginalAudioUnavailable = "Original monitor audio unavailable";
constexpr const char* kOutputUnexpectedControl = "Unexpected return voice control";

// A value outside the three enumerators falls through the switch and gets the shortest time, 15
// minutes.
std::chrono::microseconds soundDurationOf(BabyMonitorSoundDuration duration) {
    switch (duration) {
    case BabyMonitorSoundDuration::fifteenMinutes:
        return std::chrono::minutes(15);
    case BabyMonitorSoundDuration::thirtyMinutes:
        return std::chrono::minutes(30);
    case BabyMonitorSoundDuration::sixtyMinutes:
        return std::chrono::minutes(60);
    }
    return std::chrono::minutes(15);
}

// A boolean state yields nothing here rather than 0 or 1, so only a real integer counts as a sound
// code.
std::optional<std::int64_t> outputIntegerState(const BabyMonitorSignal& signal) {
    const auto& state = signal.fields().state;
    if (!state) return std::nullopt;
    if (const auto* value = std::get_if<std::int64_t>(&*state)) return *value;
    return std::nullopt;
}

// A missing state, a false and an integer 1 all count as not true, so an acknowledgement without a
// boolean true is handled as a refusal.
bool outputTrueState(const BabyMonitorSignal& signal) {
    const auto& state = signal.fields().state;
    if (!state) return false;
    const auto* value = std::get_if<bool>(&*state);
    return value && *value;
}
}  // namespace

// With this default the wait in requestVoice() ends at once, and the request fails there unless
// the control reports its RTP as ready.
QCoro::Task<void> BabyMonitorOutputsHost::observeOriginalAudio() { co_return; }

std::string BabyMonitorOutputsHost::newActivity() { return newToken(); }

// One activity from reservation to the end of its release. Queued steps share ownership of it,
// while the timer and burst callbacks hold it weakly, because the output owns those objects and
// strong references would form a cycle.
struct BabyMonitorOutputs::Output {
    std::string activity;
    bool voice = false;
    std::optional<BabyMonitorSoundSelection> sound;
    // Extra permission asked by wanted(). The monitor side passes a constant true; the listener
    // side asks for the foreground and the caller's own check.
    std::function<bool()> allowed;
    std::chrono::microseconds deadline{0};
    std::unique_ptr<Timer> timer;
    // Candidates that came after acceptance but before the burst existed; openVoice() replays
    // them. candidateBytes is their total size in wire form.
    std::vector<TalkieLiveSignal> candidates;
    std::size_t candidateBytes = 0;
    // Set only for the listener's voice, once the monitor has accepted. Its presence also decides
    // whether a stop signal must wait.
    std::shared_ptr<AudioRecordingLease> microphone;
    LocalAudioPeer* monitorPeer = nullptr;
    std::unique_ptr<BurstHost> burstHost;
    std::unique_ptr<TalkieLiveBurst> burst;
    std::unique_ptr<LocalBabyMonitorSoundOutput> soundOutput;
    // Tail of the chain of steps. It starts completed so that the first step has something to
    // await.
    SharedResult<void> work = SharedResult<void>::completed();
    // Shared by everyone who stops this output, and replaced only after a release that failed.
    std::optional<SharedResult<void>> releaseTask;
    bool playing = false;
    // On the monitor, its own audio is off and the acknowledgement may go. On the listener, the
    // monitor agreed and the link health pause was granted. Offers, answers and candidates are
    // dropped until then.
    bool accepted = false;
    // Goes from false to true once and stays there; wanted() is false from that moment.
    bool stopped = false;
    bool suppressNoise = false;
    // Set when the listener's voice request is about to go. Before that the monitor knows nothing
    // of the activity, so no stop is announced.
    bool requested = false;
    bool offerReceived = false;
    bool stopOwed = false;
    // The identity the control's link health pauses for.
    std::shared_ptr<int> token = std::make_shared<int>(0);
};

// What one output's burst tells its owner.
class BabyMonitorOutputs::BurstHost final : public TalkieLiveBurstHost {
public:
    BurstHost(BabyMonitorOutputs& outputs, std::weak_ptr<Output> output)
        : m_outputs(outputs), m_output(std::move(output)) {}
    bool burstAllowed(const TalkieLiveBurst&) override {
        const auto output = m_output.lock();
        return output && m_outputs.wanted(output);
    }
    QCoro::Task<void> prepareBurst(const TalkieLiveBurst&) override { co_return; }
    void burstConnected(TalkieLiveBurst&) override {
        const auto output = m_output.lock();
        if (output && m_outputs.wanted(output)) m_outputs.notify();
    }
    // A burst may end after its output has left the slot; comparing with m_output keeps it from
    // stopping a successor.
    void burstEnded(TalkieLiveBurst&, bool sendEnd) override {
        const auto output = m_output.lock();
        if (output && output == m_outputs.m_output) m_outputs.stopInBackground(output, sendEnd);
    }
    // No comparison is needed here, since failed() itself ignores outputs that are stopped or no
    // longer in the slot.
    void burstFailed(TalkieLiveBurst&, std::exception_ptr error) override {
        if (const auto output = m_output.lock()) m_outputs.failed(output, std::move(error));
    }

private:
    BabyMonitorOutputs& m_outputs;
    std::weak_ptr<Output> m_output;
};

// The burst's signals as output signals of this activity. The outputs hand
// incoming signals to the burst themselves, so the port only sends.
class BabyMonitorOutputs::BurstPort final : public TalkieLiveBurstPort {
public:
    BurstPort(BabyMonitorOutputs& outputs, std::weak_ptr<Output> output)
        : m_outputs(outputs), m_output(std::move(output)) {}
    // Judges the session and the port only. Whether this particular output should go on is
    // answered by burstAllowed().
    bool current() override { return m_outputs.current() && m_outputs.portCurrent(); }
    QCoro::Task<void> send(TalkieLiveSignal signal, Check check) override {
        const auto output = m_output.lock();
        if (!output) throw StateError(kOutputUnexpectedControl);
        M method;
        switch (signal.method()) {
        case TalkieLiveMethod::offer:
            method = M::returnVoiceOffer;
            break;
        case TalkieLiveMethod::answer:
            method = M::returnVoiceAnswer;
            break;
        case TalkieLiveMethod::candidate:
            method = M::returnVoiceCandidate;
            break;
        // Only the three media methods can be carried. The end of the talk is announced by
        // stopOutput() or release() as returnVoiceStop, not through this port.
        default:
            throw StateError(kOutputUnexpectedControl);
        }
        co_await m_outputs.write(method, output->activity, std::nullopt, signal.description(), signal.mid(),
                                 std::move(check));
    }

private:
    BabyMonitorOutputs& m_outputs;
    std::weak_ptr<Output> m_output;
};

// The control, host and timer factory are kept by reference and must outlive this object. A null
// microphone service is accepted and makes canTalk() false.
BabyMonitorOutputs::BabyMonitorOutputs(BabyMonitorControl& control, BabyMonitorOutputsHost& host,
                                       AudioRecordingService* microphones, std::shared_ptr<LocalAudioSdk> sdk,
                                       TimerFactory& timers)
    : m_control(control), m_host(host), m_microphones(microphones), m_sdk(std::move(sdk)), m_timers(timers) {}

// Only cuts off incoming signals and the timer. Giving back the microphone, burst and sound is
// asynchronous and is the work of close().
BabyMonitorOutputs::~BabyMonitorOutputs() {
    m_subscription.reset();
    if (m_output && m_output->timer) m_output->timer->stop();
}

bool BabyMonitorOutputs::current() const {
    return !m_closed && m_host.sessionCurrent() && m_control.stage() == BabyMonitorStage::active;
}

bool BabyMonitorOutputs::portCurrent() const { return m_port && m_port->current && m_port->current(); }

// The gate that steps ask again after a wait, because a stop, a lost port or a passed deadline may
// have come in between. The deadline itself is already too late: at now == deadline the answer is
// false, even if the timer has not fired yet.
bool BabyMonitorOutputs::wanted(const std::shared_ptr<Output>& output) const {
    if (!output || output->stopped || output != m_output || !current() || !portCurrent()) return false;
    // A confirmed sound goes on when the listener leaves the foreground.
    const bool skipAllowed = !isMonitor() && !output->voice && output->playing;
    if (!skipAllowed && output->allowed && !output->allowed()) return false;
    return m_control.now() < output->deadline;
}

void BabyMonitorOutputs::notify() {
    if (!m_closed) Q_EMIT changed();
}

// May be called repeatedly: the port is reserved once, and later calls only judge the running
// output again.
void BabyMonitorOutputs::refresh() {
    if (current()) {
        if (!m_port) {
            auto reserved = m_host.reserveOutput();
            // With no port to be had nothing is stored, so the next refresh() tries again.
            if (!reserved) return;
            m_port = std::move(reserved);
            // The signal set retires for good once this callback answers false, so a lost session
            // or port cannot be revived for it.
            m_signals = std::make_unique<BabyMonitorOutputSignals>(
                m_control.capabilities(), [this] { return current() && portCurrent(); }, m_control.peer(),
                [this] { return m_control.remoteCapabilities(); }, m_control.role(), m_control.session());
            if (m_port->signals.listen) {
                m_subscription = m_port->signals.listen(
                    [this](const BabyMonitorSignal& signal) {
                        // Role, replay and sequence are checked first; a signal refused there does
                        // not reach the handlers.
                        if (m_signals && m_signals->receive(m_control.peer(), signal)) receive(signal);
                    },
                    {});
            }
            notify();
        }
        // The session still stands, so the other side is told. In the branch below it is over and
        // the stop stays local.
        if (m_output && !wanted(m_output)) stopInBackground(m_output, true);
    } else if (m_port && m_output) {
        stopInBackground(m_output, false);
    }
}

// Takes the slot without looking, so callers must have made sure that m_output is empty. The
// previous failure is cleared, and firstTimeout limits the wait for the other side.
std::shared_ptr<BabyMonitorOutputs::Output> BabyMonitorOutputs::reserve(std::string activity,
                                                                        std::chrono::microseconds firstTimeout,
                                                                        std::function<bool()> allowed, bool voice,
                                                                        std::optional<BabyMonitorSoundSelection> sound) {
    auto output = std::make_shared<Output>();
    output->activity = std::move(activity);
    output->voice = voice;
    output->sound = sound;
    output->allowed = std::move(allowed);
    m_output = output;
    m_failure = nullptr;
    armTimer(output, firstTimeout);
    notify();
    return output;
}

// Sets the deadline that wanted() reads and the timer that does the stopping, replacing an earlier
// pair. A thirty minute sound first gets the request timeout, then a full 30 minutes from its
// confirmation. The listener arms that second timer when the acknowledgement arrives, so its
// deadline falls slightly after the monitor's.
void BabyMonitorOutputs::armTimer(const std::shared_ptr<Output>& output, std::chrono::microseconds duration) {
    if (output->timer) output->timer->stop();
    output->deadline = m_control.now() + duration;
    output->timer =
        m_timers.createTimer(std::chrono::duration_cast<std::chrono::milliseconds>(duration), Timer::Mode::singleShot);
    std::weak_ptr<Output> weak = output;
    connect(output->timer.get(), &Timer::fired, this, [this, weak] {
        const auto fired = weak.lock();
        // Only the output still in the slot is stopped, and the other side is told.
        if (fired && fired == m_output) stopInBackground(fired, true);
    });
    output->timer->start();
}

// Queues a step behind the earlier ones of the same output, so steps run one at a time in call
// order. A step whose turn comes after the output was stopped is skipped, and an exception ends
// the output through failed().
void BabyMonitorOutputs::startWork(const std::shared_ptr<Output>& output, std::function<QCoro::Task<void>()> step) {
    // Copied before output->work is overwritten below; otherwise the new step would wait for
    // itself.
    const SharedResult<void> before = output->work;
    output->work = m_tasks.run(
        [this, before, output, step = std::move(step)]() -> QCoro::Task<void> {
            try {
                co_await before;
            } catch (...) {
                // That step's own failure went to failed().
            }
            try {
                if (wanted(output)) co_await step();
            } catch (...) {
                failed(output, std::current_exception());
            }
        },
        "monitor output step");
}

// Returns at once and sends in the background. A failed ordinary signal ends the output. A
// terminal one is sent for an output already marked stopped, where wanted() would block it, so its
// allowance is constantly true and its failure is not followed up.
void BabyMonitorOutputs::send(BabyMonitorMethod method, const std::shared_ptr<Output>& output,
                              std::optional<BabyMonitorState> state, bool terminal, std::optional<std::string> text,
                              std::optional<std::string> mid) {
    std::function<bool()> allowance = terminal ? std::function<bool()>([] { return true; })
                                               : std::function<bool()>([this, output] { return wanted(output); });
    auto sending = m_tasks.run(
        [this, method, activity = output->activity, state, text, mid, allowance] {
            return write(method, activity, state, text, mid, allowance);
        },
        "monitor output send");
    if (terminal) return;
    m_tasks.start(
        [this, sending, output]() -> QCoro::Task<void> {
            try {
                co_await sending;
            } catch (...) {
                failed(output, std::current_exception());
            }
        },
        "monitor output send result");
}

QCoro::Task<void> BabyMonitorOutputs::write(BabyMonitorMethod method, std::string activity,
                                            std::optional<BabyMonitorState> state, std::optional<std::string> text,
                                            std::optional<std::string> mid, std::function<bool()> allowance) {
    // A signal that may not go is dropped quietly, here and when next() gives none; the caller
    // sees a normal finish. Even a terminal signal needs a current session.
    if (!current() || !allowance() || !m_signals || !m_port || !m_port->send) co_return;
    // Nothing suspends between taking the sequence number and handing the signal over, so the port
    // gets signals in number order.
    auto signal = m_signals->next(method, activity, std::move(mid), std::move(state), std::move(text));
    if (!signal) co_return;
    co_await m_port->send(std::move(*signal), std::move(allowance));
}

// Sends an acknowledgement with state false. The activity may have no output, or one about to
// stop, so only the session is asked for permission.
void BabyMonitorOutputs::refuse(BabyMonitorMethod method, const std::string& activity) {
    m_tasks.start(
        [this, method, activity]() -> QCoro::Task<void> {
            try {
                co_await write(method, activity, BabyMonitorState(false), std::nullopt, std::nullopt,
                               [this] { return current(); });
            } catch (...) {
                // A refusal that cannot go changes nothing here.
            }
        },
        "monitor output refusal");
}

// --- incoming -------------------------------------------------------------------

void BabyMonitorOutputs::receive(const BabyMonitorSignal& signal) {
    switch (signal.method()) {
    case M::soundRequest:
        receiveSoundRequest(signal);
        break;
    case M::soundAck:
        receiveSoundAck(signal);
        break;
    case M::returnVoiceRequest:
        receiveVoiceRequest(signal);
        break;
    case M::returnVoiceAck:
        receiveVoiceAck(signal);
        break;
    case M::returnVoiceOffer:
        receiveVoiceOffer(signal);
        break;
    case M::returnVoiceAnswer:
    case M::returnVoiceCandidate:
        receiveVoiceMedia(signal);
        break;
    case M::returnVoiceStop:
    case M::soundStop: {
        const bool voice = signal.method() == M::returnVoiceStop;
        // Activity and kind must both match, so a late stop for an earlier activity leaves the
        // present output alone. The sender knows of the stop already, hence no announcement back.
        if (m_output && m_output->activity == signal.fields().activity && m_output->voice == voice) {
            stopInBackground(m_output, false);
        }
        break;
    }
    default:
        break;
    }
}

void BabyMonitorOutputs::receiveSoundRequest(const BabyMonitorSignal& signal) {
    if (!isMonitor()) return;
    const auto code = outputIntegerState(signal);
    // A request without an integer gets no reply at all, whereas an integer that parses to no
    // selection is refused with an acknowledgement.
    if (!code) return;
    const std::string activity = signal.fields().activity.value_or(std::string());
    const auto selection = BabyMonitorSoundSelection::parse(*code);
    // The host is asked for a sound output only when the selection is valid and the slot is free;
    // a null result is refused like a busy slot.
    auto sound = selection && !m_output ? m_host.createSoundOutput() : nullptr;
    if (m_output || !selection || !sound) {
        refuse(M::soundAck, activity);
        return;
    }
    auto output = reserve(activity, kSoundRequestTimeout, [] { return true; }, false, selection);
    output->soundOutput = std::move(sound);
    std::weak_ptr<Output> weak = output;
    startWork(output, [this, output, weak]() -> QCoro::Task<void> {
        if (!wanted(output)) {
            co_await output->soundOutput->close();
            co_return;
        }
        co_await output->soundOutput->start(
            *output->sound,
            [this, weak] {
                const auto held = weak.lock();
                return held && wanted(held);
            },
            [this, weak](std::exception_ptr error) {
                if (const auto held = weak.lock()) failed(held, std::move(error));
            },
            [weak] {
                if (const auto held = weak.lock()) held->suppressNoise = true;
            });
        // A stop during the start needs no cleanup here: release() waits for this step and closes
        // the sound output.
        if (!wanted(output)) co_return;
        // Set before the acknowledgement goes, because failed() reads it: until now a failure is
        // answered with a refusal, afterwards with a soundStop.
        output->playing = true;
        armTimer(output, soundDurationOf(output->sound->duration));
        send(M::soundAck, output, BabyMonitorState(true), false);
        notify();
    });
}

// Moves the listener's request to playing. A repeated acknowledgement finds playing set and is
// ignored, so it cannot restart the duration.
void BabyMonitorOutputs::receiveSoundAck(const BabyMonitorSignal& signal) {
    const auto output = m_output;
    if (isMonitor() || !output || output->voice || output->activity != signal.fields().activity || output->playing ||
        !wanted(output)) {
        return;
    }
    if (outputTrueState(signal)) {
        output->playing = true;
        armTimer(output, soundDurationOf(output->sound->duration));
        notify();
    } else {
        // The monitor itself declined, so the failure is kept for display and no soundStop is
        // sent.
        m_failure = std::make_exception_ptr(StateError(kOutputSoundUnavailable));
        stopInBackground(output, false);
    }
}

// Accepts a talk only with live audio delivery, a monitor peer and a free slot. The monitor's own
// audio is switched off before the acknowledgement goes out.
void BabyMonitorOutputs::receiveVoiceRequest(const BabyMonitorSignal& signal) {
    if (!isMonitor()) return;
    const std::string activity = signal.fields().activity.value_or(std::string());
    LocalAudioPeer* peer = m_host.monitorPeer();
    if (m_output || !peer || m_control.delivery() != BabyMonitorDelivery::liveAudio) {
        refuse(M::returnVoiceAck, activity);
        return;
    }
    auto output = reserve(activity, kVoiceTimeout, [] { return true; }, true, std::nullopt);
    // Stored before the step runs, so release() switches sending on again even if the step was cut
    // short.
    output->monitorPeer = peer;
    startWork(output, [this, output]() -> QCoro::Task<void> {
        std::weak_ptr<Output> weak = output;
        co_await output->monitorPeer->setAudioSending(false, [this, weak] {
            const auto held = weak.lock();
            return held && wanted(held);
        });
        if (!wanted(output)) co_return;
        // Must be true before the acknowledgement leaves, since the offer that answers it is
        // dropped while this is false.
        output->accepted = true;
        send(M::returnVoiceAck, output, BabyMonitorState(true), false);
    });
}

void BabyMonitorOutputs::receiveVoiceAck(const BabyMonitorSignal& signal) {
    const auto output = m_output;
    if (isMonitor() || !output || !output->voice || output->activity != signal.fields().activity || output->accepted ||
        !wanted(output)) {
        return;
    }
    const bool accepted = outputTrueState(signal);
    // The pause is requested only after a true acknowledgement. release() ends it with the same
    // token.
    if (accepted && m_control.pauseRtpForReturnVoice(output->token)) {
        output->accepted = true;
        startWork(output, [this, output]() -> QCoro::Task<void> {
            auto lease = m_microphones ? m_microphones->acquireLease() : nullptr;
            // Thrown inside the step, so it reaches failed(), which records it and tells the
            // monitor to stop.
            if (!lease) throw StateError(kOutputMicrophoneUnavailable);
            output->microphone = std::move(lease);
            co_await openVoice(output, std::nullopt);
        });
        return;
    }
    m_failure = std::make_exception_ptr(StateError(kOutputVoiceUnavailable));
    notify();
    // The monitor is told only if it had accepted and the pause was what failed; after its own
    // refusal it has nothing to stop. No microphone is held yet, so the stop is not delayed.
    stopInBackground(output, accepted);
}

void BabyMonitorOutputs::receiveVoiceOffer(const BabyMonitorSignal& signal) {
    const auto output = m_output;
    if (!isMonitor() || !output || !output->voice || output->activity != signal.fields().activity ||
        !output->accepted || output->offerReceived || !wanted(output)) {
        return;
    }
    // Set before the step is queued, so a second offer arriving meanwhile is dropped.
    output->offerReceived = true;
    const std::string offer = signal.fields().text.value_or(std::string());
    startWork(output, [this, output, offer]() -> QCoro::Task<void> { co_await openVoice(output, offer); });
}

// Passes answers and candidates to the burst, or keeps early candidates until it exists. Signals
// for another activity, or before acceptance, are dropped.
void BabyMonitorOutputs::receiveVoiceMedia(const BabyMonitorSignal& signal) {
    const auto output = m_output;
    if (!output || !output->voice || output->activity != signal.fields().activity || !output->accepted ||
        !wanted(output)) {
        return;
    }
    const bool answer = signal.method() == M::returnVoiceAnswer;
    std::optional<TalkieLiveSignal> live;
    try {
        live.emplace(answer ? TalkieLiveMethod::answer : TalkieLiveMethod::candidate, m_control.session(),
                     output->activity, signal.fields().text, signal.fields().mid);
    } catch (...) {
        // A description the burst could not take: dropped.
        return;
    }
    if (output->burst) {
        auto receiving = output->burst->receive(*live);
        m_tasks.start(
            [this, receiving, output]() -> QCoro::Task<void> {
                try {
                    co_await receiving;
                } catch (...) {
                    failed(output, std::current_exception());
                }
            },
            "return voice signal");
        return;
    }
    // Before the burst exists only candidates are kept, within their bounds.
    if (answer) return;
    std::size_t bytes = 0;
    try {
        bytes = live->toWire().size();
    } catch (...) {
        return;
    }
    // Both bounds hold together. A candidate that exactly fills the byte limit is kept; one that
    // would pass it is dropped, though a smaller one may still fit later.
    if (output->candidates.size() >= kMaxEarlyCandidates || output->candidateBytes + bytes > kMaxEarlyCandidateBytes) {
        return;
    }
    output->candidates.push_back(*live);
    output->candidateBytes += bytes;
}

// --- listener requests ------------------------------------------------------------

bool BabyMonitorOutputs::startSound(BabyMonitorSoundSelection selection, std::function<bool()> check) {
    // Brings port and signals up to date before the choice is judged. If this begins to stop an
    // expired output, the slot stays taken until its release is done. A true result means the
    // request was queued, not that the monitor agreed.
    refresh();
    if (!canChooseSound() || (check && !check())) return false;
    auto output = reserve(
        m_host.newActivity(), kSoundRequestTimeout,
        [this, check] { return m_host.foreground() && (!check || check()); }, false, selection);
    send(M::soundRequest, output, BabyMonitorState(selection.code()), false);
    return true;
}

std::function<void()> BabyMonitorOutputs::startTalking(std::function<bool()> check) {
    refresh();
    // Unlike in startSound(), a check is required here, and an empty function is the sign of
    // refusal.
    if (!canTalk() || !check || !check()) return {};
    auto output = reserve(
        m_host.newActivity(), kVoiceTimeout, [this, check] { return check() && m_host.foreground(); }, true,
        std::nullopt);
    m_tasks.start(
        [this, output]() -> QCoro::Task<void> {
            try {
                co_await requestVoice(output);
            } catch (...) {
                failed(output, std::current_exception());
            }
        },
        "return voice request");
    std::weak_ptr<Output> weak = output;
    // The returned function ends this talk only. Called late it finds the output gone, and called
    // twice it joins the release already running. It holds this and must not be called after the
    // object is destroyed.
    return [this, weak] {
        const auto held = weak.lock();
        if (held && held == m_output) stopInBackground(held, true);
    };
}

QCoro::Task<void> BabyMonitorOutputs::requestVoice(std::shared_ptr<Output> output) {
    if (!m_control.returnVoiceRtpReady()) co_await m_host.observeOriginalAudio();
    // The talk may have been ended during the wait, in which case leaving quietly is right; only a
    // talk still wanted reports the missing audio as a failure.
    if (!wanted(output)) co_return;
    if (!m_control.returnVoiceRtpReady()) throw StateError(kOutputOriginalAudioUnavailable);
    // Set before sending, so a stop from here on is announced to the monitor.
    output->requested = true;
    send(M::returnVoiceRequest, output, std::nullopt, false);
}

// Used by both sides: the listener passes no offer and brings its microphone, the monitor passes
// the received offer and has none.
QCoro::Task<void> BabyMonitorOutputs::openVoice(std::shared_ptr<Output> output, std::optional<std::string> offer) {
    if (!wanted(output) || output->burst) co_return;
    TalkieLiveBurstSetup setup;
    setup.port = std::make_shared<BurstPort>(*this, output);
    setup.listener = m_control.session();
    setup.burst = output->activity;
    setup.microphone = output->microphone;
    setup.clock = [this] { return m_control.now(); };
    setup.platform = m_sdk->forReturnVoice();
    setup.timers = &m_timers;
    // The burst keeps using this host, so it is created first and, being declared earlier in
    // Output, destroyed later.
    output->burstHost = std::make_unique<BurstHost>(*this, output);
    output->burst = std::make_unique<TalkieLiveBurst>(std::move(setup), *output->burstHost);
    if (isMonitor()) output->suppressNoise = true;
    notify();
    co_await output->burst->open(std::move(offer));
    // Replayed only after open() has finished. Candidates arriving meanwhile go straight to the
    // burst, since output->burst is already set, so the list taken here no longer grows.
    for (const auto& candidate : std::exchange(output->candidates, {})) {
        if (!wanted(output)) break;
        co_await output->burst->receive(candidate);
    }
    output->candidateBytes = 0;
}

// --- ending -----------------------------------------------------------------------

void BabyMonitorOutputs::failed(std::shared_ptr<Output> output, std::exception_ptr error) {
    // Only the first failure of the output in the slot counts; later ones are usually results of
    // the stop and must not replace the recorded cause.
    if (!output || output != m_output || output->stopped) return;
    m_failure = std::move(error);
    notify();
    // While the monitor has not yet answered, the listener waits for an acknowledgement, so it
    // gets a refusal instead of a stop. If the sound fails to start, playing is false and a
    // soundAck with false goes out.
    if (isMonitor() && ((output->voice && !output->accepted) || (!output->voice && !output->playing))) {
        refuse(output->voice ? M::returnVoiceAck : M::soundAck, output->activity);
        stopInBackground(output, false);
    } else {
        stopInBackground(output, true);
    }
}

SharedResult<void> BabyMonitorOutputs::stop(bool announce) {
    if (!m_output) return SharedResult<void>::completed();
    return stopOutput(m_output, announce);
}

// May be called repeatedly. The first call marks the output, stops the timer and decides on the
// announcement; later calls ignore announce and get the same release.
SharedResult<void> BabyMonitorOutputs::stopOutput(std::shared_ptr<Output> output, bool announce) {
    const bool newlyStopped = !output->stopped;
    if (newlyStopped) {
        output->stopped = true;
        if (output->timer) output->timer->stop();
        const bool unrequestedVoice = !isMonitor() && output->voice && !output->requested;
        if (announce && !unrequestedVoice && portCurrent()) {
            if (!isMonitor() && output->voice && output->microphone) {
                // Its stop goes out once the microphone is back.
                output->stopOwed = true;
            } else {
                send(output->voice ? M::returnVoiceStop : M::soundStop, output, std::nullopt, true);
            }
        }
    }
    // A failed release leaves the output in the slot, so the next stop tries again; otherwise no
    // new output could start.
    if (!output->releaseTask || output->releaseTask->isFailed()) {
        output->releaseTask = m_tasks.run([this, output] { return release(output); }, "monitor output release");
    }
    if (newlyStopped) notify();
    return *output->releaseTask;
}

void BabyMonitorOutputs::stopInBackground(std::shared_ptr<Output> output, bool announce) {
    auto stopping = stopOutput(output, announce);
    m_tasks.start(
        [stopping]() -> QCoro::Task<void> {
            try {
                co_await stopping;
            } catch (...) {
                // Stored in failure by the release.
            }
        },
        "monitor output background stop");
}

// Gives everything back in a fixed order and frees the slot last. A failure on the way is recorded
// and rethrown, which leaves the slot taken.
QCoro::Task<void> BabyMonitorOutputs::release(std::shared_ptr<Output> output) {
    try {
        std::optional<SharedResult<void>> burstClosing;
        // Burst and sound begin to close before the running step is awaited; waiting first would
        // let a slow open or start hold up the stop.
        if (output->burst) burstClosing = output->burst->close(false);
        std::optional<QCoro::Task<void>> soundClosing;
        if (output->soundOutput) soundClosing.emplace(output->soundOutput->close());
        try {
            co_await output->work;
        } catch (...) {
            // The step's failure went to failed().
        }
        if (burstClosing) co_await *burstClosing;
        // The burst was given this lease, so it is closed only after the burst has finished
        // closing.
        if (output->microphone) {
            co_await output->microphone->close();
            output->microphone.reset();
        }
        if (soundClosing) co_await std::move(*soundClosing);
        // Only a burst makes this necessary, and only while the session goes on.
        if (output->burst && current()) {
            co_await m_sdk->prepareAudioSession(isMonitor() ? LocalAudioRole::monitor : LocalAudioRole::listener);
        }
        if (output->monitorPeer && current()) {
            std::weak_ptr<Output> weak = output;
            co_await output->monitorPeer->setAudioSending(true, [this, weak] {
                const auto held = weak.lock();
                // wanted() would be false for a stopped output and block the switch back on, so
                // only the session and the slot are asked.
                return current() && held && held == m_output;
            });
        }
        if (!isMonitor() && output->voice) {
            m_control.resumeRtpAfterReturnVoice(output->token);
            // The microphone is closed by now, so the stop held back by stopOutput() can go.
            if (output->stopOwed) {
                output->stopOwed = false;
                send(M::returnVoiceStop, output, std::nullopt, true);
            }
        }
        // From here a new output can be reserved.
        if (output == m_output) m_output.reset();
        notify();
    } catch (...) {
        m_failure = std::current_exception();
        notify();
        throw;
    }
}

SharedResult<void> BabyMonitorOutputs::close() {
    return m_close.run([this] { return runClose(); });
}

QCoro::Task<void> BabyMonitorOutputs::runClose() {
    // Set first: current() turns false, so running steps end, nothing more is sent and changed()
    // is no longer emitted. That is why the stop below is not announced.
    m_closed = true;
    if (m_signals) m_signals->retire();
    if (m_output) {
        try {
            co_await stopOutput(m_output, false);
        } catch (...) {
            // Kept in failure; the close goes on.
        }
    }
    // Signals that arrive while the release is awaited are already refused by the retired signal
    // set.
    m_subscription.reset();
}

// --- published state ---------------------------------------------------------------

bool BabyMonitorOutputs::outputIsVoice() const { return m_output && m_output->voice; }

// Empty for a voice output as well as for a free slot.
std::optional<BabyMonitorSoundSelection> BabyMonitorOutputs::outputSound() const {
    return m_output ? m_output->sound : std::nullopt;
}

bool BabyMonitorOutputs::outputStopped() const { return m_output && m_output->stopped; }

// False until refresh() has created the signals. Asking is not free of effects: supports() can
// retire the set when the session or port is gone.
bool BabyMonitorOutputs::soundAvailable() {
    return !isMonitor() && m_signals && m_signals->supports(static_cast<int>(cap::calmingSound));
}

bool BabyMonitorOutputs::voiceAvailable() {
    return !isMonitor() && m_control.delivery() == BabyMonitorDelivery::liveAudio && m_signals &&
           m_signals->supports(static_cast<int>(cap::returnVoice));
}

bool BabyMonitorOutputs::canChooseSound() { return soundAvailable() && !m_output && m_host.foreground(); }

bool BabyMonitorOutputs::canTalk() {
    return voiceAvailable() && !m_output && m_host.foreground() && m_microphones && m_microphones->captureAvailable();
}

// Stays true while a stopped sound is being released; outputStopped() tells the two apart.
bool BabyMonitorOutputs::soundPlaying() const { return m_output && !m_output->voice && m_output->playing; }

bool BabyMonitorOutputs::voiceConnected() const { return m_output && m_output->burst && m_output->burst->connected(); }

// The peer belongs to the burst inside the output, so the pointer must not be kept beyond the
// output's release.
LocalAudioPeer* BabyMonitorOutputs::returnVoicePeer() const {
    return m_output && m_output->burst ? &m_output->burst->peer() : nullptr;
}

// Lasts through the release, until the slot is free, and is false on the listener.
bool BabyMonitorOutputs::suppressLocalNoise() const { return isMonitor() && m_output && m_output->suppressNoise; }

std::size_t BabyMonitorOutputs::heldCandidates() const { return m_output ? m_output->candidates.size() : 0; }

std::size_t BabyMonitorOutputs::heldCandidateBytes() const { return m_output ? m_output->candidateBytes : 0; }

}  // namespace ulvox
