// BabyMonitorOutputs: what the parent does on the child's side of an active
// session. The listener asks the monitor for a calming sound (15, 30 or 60
// minutes) or holds a button and talks (return voice, a one-way WebRTC
// burst of at most 10 seconds); the monitor confirms and plays. One output
// at a time on both devices, over the contact's reserved direct session
// with its own signals. Every output has its own serial chain of work; each
// step and each continuation asks again whether the output is still wanted.
//
// What a peer can make it hold: one output, and before the burst exists 16
// return-voice candidates of at most 65,536 encoded bytes in all.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/baby_monitor_output_signals.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"

namespace ulvox {

class AudioRecordingLease;
class AudioRecordingService;
class LocalAudioPeer;
class LocalAudioSdk;
class LocalBabyMonitorSoundOutput;
class TalkieLiveBurst;
class Timer;
class TimerFactory;

// What the outputs ask of the session around them.
class BabyMonitorOutputsHost {
public:
    virtual ~BabyMonitorOutputsHost() = default;
    // The contact's direct-session output port, or none for now.
    virtual std::optional<transport::BabyMonitorOutputPort> reserveOutput() = 0;
    // The session's controller is current and the feature still permitted.
    virtual bool sessionCurrent() = 0;
    // The monitor screen is current and the application in the foreground.
    virtual bool foreground() = 0;
    // Monitor: the peer that sends the monitor's live audio.
    virtual LocalAudioPeer* monitorPeer() { return nullptr; }
    // Listener: the controller's reading of the received audio.
    virtual QCoro::Task<void> observeOriginalAudio();
    // Monitor: a fresh sound output, or none when this device plays none.
    virtual std::unique_ptr<LocalBabyMonitorSoundOutput> createSoundOutput() { return nullptr; }
    // A fresh 24-character activity token.
    virtual std::string newActivity();
};

class BabyMonitorOutputs final : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::seconds kSoundRequestTimeout{30};
    static constexpr std::chrono::seconds kVoiceTimeout{10};
    static constexpr std::size_t kMaxEarlyCandidates = 16;
    static constexpr std::size_t kMaxEarlyCandidateBytes = 65536;

    // `microphones` only on the listener; `sdk` is the default adapter that
    // prepares the platform audio session again after a return voice.
    BabyMonitorOutputs(BabyMonitorControl& control, BabyMonitorOutputsHost& host, AudioRecordingService* microphones,
                       std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers);
    ~BabyMonitorOutputs() override;

    void refresh();
    SharedResult<void> close();
    SharedResult<void> stop(bool announce = true);
    bool startSound(BabyMonitorSoundSelection selection, std::function<bool()> check = {});
    // The release of the turn (stops it, announced), or none when refused.
    std::function<void()> startTalking(std::function<bool()> check);

    bool hasOutput() const { return m_output != nullptr; }
    bool outputIsVoice() const;
    std::optional<BabyMonitorSoundSelection> outputSound() const;
    bool outputStopped() const;
    std::exception_ptr failure() const { return m_failure; }
    bool soundAvailable();
    bool voiceAvailable();
    bool canChooseSound();
    bool canTalk();
    bool soundPlaying() const;
    bool voiceConnected() const;
    // The return voice's peer while its burst exists: what it received on
    // the monitor, what it sends on the listener.
    LocalAudioPeer* returnVoicePeer() const;
    bool suppressLocalNoise() const;
    bool reserved() const { return m_port.has_value(); }
    std::size_t heldCandidates() const;
    std::size_t heldCandidateBytes() const;

Q_SIGNALS:
    void changed();

private:
    struct Output;
    class BurstHost;
    class BurstPort;

    bool isMonitor() const { return m_control.role() == BabyMonitorRole::monitor; }
    bool current() const;
    bool portCurrent() const;
    bool wanted(const std::shared_ptr<Output>& output) const;
    std::shared_ptr<Output> reserve(std::string activity, std::chrono::microseconds firstTimeout,
                                    std::function<bool()> allowed, bool voice,
                                    std::optional<BabyMonitorSoundSelection> sound);
    void armTimer(const std::shared_ptr<Output>& output, std::chrono::microseconds duration);
    void startWork(const std::shared_ptr<Output>& output, std::function<QCoro::Task<void>()> step);
    void send(BabyMonitorMethod method, const std::shared_ptr<Output>& output, std::optional<BabyMonitorState> state,
              bool terminal, std::optional<std::string> text = {}, std::optional<std::string> mid = {});
    QCoro::Task<void> write(BabyMonitorMethod method, std::string activity, std::optional<BabyMonitorState> state,
                            std::optional<std::string> text, std::optional<std::string> mid,
                            std::function<bool()> allowance);
    void refuse(BabyMonitorMethod method, const std::string& activity);
    void receive(const BabyMonitorSignal& signal);
    void receiveSoundRequest(const BabyMonitorSignal& signal);
    void receiveSoundAck(const BabyMonitorSignal& signal);
    void receiveVoiceRequest(const BabyMonitorSignal& signal);
    void receiveVoiceAck(const BabyMonitorSignal& signal);
    void receiveVoiceOffer(const BabyMonitorSignal& signal);
    void receiveVoiceMedia(const BabyMonitorSignal& signal);
    QCoro::Task<void> requestVoice(std::shared_ptr<Output> output);
    QCoro::Task<void> openVoice(std::shared_ptr<Output> output, std::optional<std::string> offer);
    void failed(std::shared_ptr<Output> output, std::exception_ptr error);
    SharedResult<void> stopOutput(std::shared_ptr<Output> output, bool announce);
    void stopInBackground(std::shared_ptr<Output> output, bool announce);
    QCoro::Task<void> release(std::shared_ptr<Output> output);
    QCoro::Task<void> runClose();
    void notify();

    BabyMonitorControl& m_control;
    BabyMonitorOutputsHost& m_host;
    AudioRecordingService* m_microphones;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
    std::optional<transport::BabyMonitorOutputPort> m_port;
    std::unique_ptr<BabyMonitorOutputSignals> m_signals;
    std::shared_ptr<transport::FeatureSubscription> m_subscription;
    std::shared_ptr<Output> m_output;
    bool m_closed = false;
    SingleFlight<void> m_close;
    std::exception_ptr m_failure;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
