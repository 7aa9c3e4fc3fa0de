// LeasedLocalMonitorInput: the monitor's capture backend. It leases the
// microphone from the audio recording service and runs either a PCM stream
// into the noise detector (noise alerts) or a WebRTC monitor peer (live
// audio, optionally with video), never both. Every step of a start is
// tested again against the attempt's validity (not stopped, the live lease
// still current where live audio needs it, the caller's check), and every
// chunk and event that arrives after it turned false is dropped: a capture
// never outlives the purpose it was started for.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_noise.h"

namespace ulvox {

class AudioByteStream;
class AudioRecordingLease;
class AudioRecordingLiveLease;
class AudioRecordingService;
class LocalAudioPeer;
class LocalAudioSdk;
class TimerFactory;

// What the monitor runtime (or the browser runtime) puts around the input:
// the indicator's steps, where offers, events, noise and failures go.
class LocalMonitorInputHost {
public:
    using Check = std::function<bool()>;
    virtual ~LocalMonitorInputHost() = default;

    virtual QCoro::Task<void> showIndicator(BabyMonitorDelivery delivery, Check check) = 0;
    virtual QCoro::Task<void> hideIndicator() = 0;
    // The indicator's capture purpose, before the microphone opens.
    virtual QCoro::Task<void> beforeCapture(Check check) = 0;
    // The indicator's active purpose, once the capture runs.
    virtual QCoro::Task<void> active(Check check) = 0;
    // The local monitor offer is ready to go to the listener.
    virtual QCoro::Task<void> offer(std::string description, Check check) = 0;
    virtual void localAudioEvent(const LocalAudioEvent& event) = 0;
    // One (detected, level) pair of the noise detector.
    virtual void noise(const BabyMonitorNoise::Result& sample) = 0;
    virtual void failure(std::exception_ptr error) = 0;
    // Whether the monitor sends video; no video by default.
    virtual bool videoWanted() { return false; }
    // Closes the monitor's outputs (calming sound, return voice) first.
    virtual QCoro::Task<void> closeOutputs() { co_return; }
    // True while the monitor plays sound itself: its own sound is no noise.
    virtual bool suppressLocalNoise() { return false; }
};

class LeasedLocalMonitorInput final : public BabyMonitorCaptureBackend {
public:
    LeasedLocalMonitorInput(AudioRecordingService& audio, BabyMonitorClock clock, LocalMonitorInputHost& host,
                            std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers,
                            bool audioSuspensionAllowed = false);
    ~LeasedLocalMonitorInput() override;
    LeasedLocalMonitorInput(const LeasedLocalMonitorInput&) = delete;
    LeasedLocalMonitorInput& operator=(const LeasedLocalMonitorInput&) = delete;

    // For the browser monitor: the microphone lease, its live lease and the
    // browser runtime's peer, acquired before; the input owns them now.
    void prepareForBrowser(std::shared_ptr<AudioRecordingLease> lease, std::shared_ptr<AudioRecordingLiveLease> live,
                           std::shared_ptr<LocalAudioPeer> peer);
    // For the browser monitor: only its peer now; the microphone comes
    // with prepareBrowserMicrophone on the user's start.
    void prepareForBrowser(std::shared_ptr<LocalAudioPeer> peer);
    // A browser input's microphone lease, lent for live use: true when the
    // permission is granted, the live lease still current and `wanted`
    // still holds. False, asking nothing, for any other input, a stopped
    // one or one that holds a lease already. The lease stays until the
    // capture stops.
    SharedResult<bool> prepareBrowserMicrophone(Check wanted);

    bool available() override;
    QCoro::Task<void> showIndicator(BabyMonitorDelivery delivery, Check check) override;
    QCoro::Task<void> hideIndicator() override;
    // StateError "Microphone unavailable", "Microphone already reserved",
    // "Local microphone permission unavailable", "Local microphone purpose
    // retired", "Prepared browser peer requires a local link", "Local audio
    // purpose retired", "Local sound input did not start", "Local sound
    // purpose retired".
    QCoro::Task<void> startCapture(BabyMonitorDelivery delivery, Check check) override;
    // Releases everything, each step even when one before it failed; the
    // first failure passes on afterwards.
    QCoro::Task<void> stopCapture() override;

    bool stopped() const { return m_stopped; }
    bool preparedForBrowser() const { return m_preparedForBrowser; }
    bool holdsMicrophone() const { return m_lease != nullptr; }
    bool hasPeer() const { return m_peer != nullptr; }
    bool hasNoiseDetector() const { return m_noise.has_value(); }
    bool streaming() const { return static_cast<bool>(m_pcmSubscription); }
    // The live peer while a live capture holds one, else none.
    LocalAudioPeer* audioPeer() const { return m_peer.get(); }
    // The noise detector of a noise-alert capture, which the monitor screen
    // calibrates; none otherwise.
    BabyMonitorNoise* noiseDetector() { return m_noise ? &*m_noise : nullptr; }
    // The noise detector runs, open, with its quiet floor measured.
    bool noiseCalibrated() const { return m_noise && !m_noise->closed() && m_noise->floor().has_value(); }

private:
    bool liveLeaseCurrent() const;
    bool valid(bool needsLive, const Check& check) const;
    QCoro::Task<void> startNoise(Check validity);
    QCoro::Task<void> startLive(Check validity, bool needsLive, Check check);
    QCoro::Task<bool> runBrowserMicrophone(Check wanted);

    AudioRecordingService& m_audio;
    BabyMonitorClock m_clock;
    LocalMonitorInputHost& m_host;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
    bool m_audioSuspensionAllowed;
    std::shared_ptr<AudioRecordingLease> m_lease;
    std::shared_ptr<AudioRecordingLiveLease> m_live;
    std::shared_ptr<LocalAudioPeer> m_peer;
    bool m_preparedForBrowser = false;
    std::optional<BabyMonitorNoise> m_noise;
    QMetaObject::Connection m_eventSubscription;
    QMetaObject::Connection m_pcmSubscription;
    QMetaObject::Connection m_pcmEndSubscription;
    std::shared_ptr<AudioByteStream> m_stream;
    bool m_stopped = false;
    TaskOwner m_tasks;
};

}  // namespace ulvox
