// BabyMonitorController: one baby-monitor session on this device, as the
// monitor beside the child or as the parent's listener. It joins the
// session control to the contact's port, the monitor's capture and QR
// invitation, and the listener's receive-only peer: it starts monitoring or
// listening on the user's request, relays offers, answers and candidates
// between the peers and the control, passes noise on, watches the received
// audio and video for progress, and releases everything in a fixed order
// when the session ends, whatever ended it.
//
// A peer can make it hold at most 16 media operations and the monitor at
// most 16 of its own candidates and one offer while its capture starts;
// one more ends the session. Every continuation asks `current` again.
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
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/baby_monitor_link.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/monitor/baby_monitor_capture.h"
#include "ulvoxen_app/monitor/baby_monitor_control.h"
#include "ulvoxen_app/monitor/transport_baby_monitor.h"

namespace ulvox {

class LocalAudioPeer;

// The contact's baby-monitor port as the session sees it: its incoming
// control signals, whether monitoring is still permitted and whether a
// direct LAN session exists. Its owner calls the controller's
// `portChanged` when either of the last two changes.
class BabyMonitorSessionPort {
public:
    using OnSignal = std::function<void(const BabyMonitorSignal&)>;
    virtual ~BabyMonitorSessionPort() = default;
    // `onDone` hears the end of the stream once.
    virtual std::shared_ptr<transport::FeatureSubscription> listen(OnSignal onSignal, std::function<void()> onDone) = 0;
    virtual bool allowed() = 0;
    virtual bool directOutputAvailable() = 0;
};

// The session port over the transport's baby-monitor port.
class TransportBabyMonitorSessionPort final : public BabyMonitorSessionPort {
public:
    explicit TransportBabyMonitorSessionPort(transport::BabyMonitorPort port) : m_port(std::move(port)) {}
    std::shared_ptr<transport::FeatureSubscription> listen(OnSignal onSignal, std::function<void()> onDone) override;
    bool allowed() override;
    bool directOutputAvailable() override;

private:
    transport::BabyMonitorPort m_port;
};

// What the session asks of the device around it on either side.
class BabyMonitorControllerHooks {
public:
    using Check = std::function<bool()>;
    virtual ~BabyMonitorControllerHooks() = default;
    // The monitor screen is current and the application in the foreground.
    virtual bool foreground() = 0;
    // Every noise signal of the monitor; the runtime raises the alarm.
    virtual void receivedNoise() = 0;
    // Monitor: the noise detector is open and calibrated.
    virtual bool noiseCalibrated() { return false; }
    // The recording session's capture; nothing by default.
    virtual QCoro::Task<void> closeRecordingCapture();
    // Listener: a received remote track for the screen.
    virtual void receivedTrack(const LocalAudioTrack& track, Check current);
};

// The listener's own steps around the session: the visible notification
// and media indicator before asking to join, their release after media
// stopped, and the screen's video output.
class BabyMonitorListening {
public:
    using Check = std::function<bool()>;
    virtual ~BabyMonitorListening() = default;
    virtual QCoro::Task<void> presentListening(Check current) = 0;
    virtual QCoro::Task<void> releaseListening() = 0;
    virtual QCoro::Task<void> closeVideoOutput() = 0;
};

class BabyMonitorController final : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxMediaOperations = 16;
    static constexpr std::size_t kMaxLocalCandidates = 16;
    static constexpr std::chrono::seconds kVideoStaleAfter{30};

    struct Resources {
        // Monitor: its capture and the invitation one listener may consume.
        BabyMonitorCapture* capture = nullptr;
        std::optional<BabyMonitorInvitation> invitation;
        // Listener: its receive-only peer and its own steps.
        LocalAudioPeer* peer = nullptr;
        BabyMonitorListening* listening = nullptr;
    };

    // ArgumentError "Monitor requires its matching physical grant" for a
    // monitor without capture and invitation, with a peer, or whose
    // invitation is for another session; "Listener requires its
    // receive-only resources" for a listener with a capture or an
    // invitation, without a listening peer or its listening steps.
    BabyMonitorController(BabyMonitorControl& control, BabyMonitorSessionPort& port, BabyMonitorControllerHooks& hooks,
                          Resources resources);
    ~BabyMonitorController() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    bool current() const;
    void refresh();
    void tick();
    // The port's allowance or direct route changed: refresh, or end as
    // revoked when it no longer allows.
    void portChanged();
    // Ends the session and releases everything; one release for all calls.
    SharedResult<void> stop(BabyMonitorEnd end = BabyMonitorEnd::local);

    // Listener.
    SharedResult<void> requestListeningLocally();
    bool canRequestListening() const;

    // Monitor.
    SharedResult<bool> startMonitoringLocally();
    bool awaitingNoiseCalibration() const;
    bool confirmNoiseCalibration();

    // From local media: the capture's input on the monitor, the peer's
    // events on the listener.
    void localAudioEvent(const LocalAudioEvent& event);
    void localNoise(bool noisy);
    void localOffer(const std::string& description);
    // StateError "Another monitor resource owner" for a second peer, a peer
    // of another role, or when not current.
    void bindMonitorPeer(LocalAudioPeer& peer);

    // Media health.
    SharedResult<void> observeOriginalAudio();
    bool videoFresh() const;
    bool videoStale() const;
    void restartVideoProgress();

    // Published state.
    BabyMonitorControl& control() const { return m_control; }
    const std::optional<BabyMonitorGrant>& grant() const { return m_grant; }
    bool released() const { return m_released; }
    bool stopping() const { return m_stopping && !m_released; }
    std::exception_ptr failure() const { return m_failure; }
    // Keeps a failure of the session's owner (a stop it started, a recording
    // refresh) as the one the screen shows, and notifies.
    void recordFailure(std::exception_ptr error);
    bool videoEnded() const { return m_videoEnded; }
    std::int64_t videoFrames() const { return m_videoFrames; }
    std::size_t pendingMediaOperations() const { return m_pendingMediaOperations; }
    std::size_t heldLocalCandidates() const { return m_localCandidates.size(); }
    bool holdsLocalOffer() const { return m_pendingOffer.has_value(); }
    LocalAudioPeer* monitorPeer() const { return m_monitorPeer; }
    // Monitor: the link its screen shows as a QR code, while the invitation
    // may still be consumed.
    std::optional<BabyMonitorQr> invitationLink() const {
        if (!m_invitation || m_invitationRetired || m_grant) return std::nullopt;
        return m_invitation->qr();
    }

private:
    bool isMonitor() const { return m_control.role() == BabyMonitorRole::monitor; }
    bool foreground() const { return m_hooks.foreground(); }
    void receivePortSignal(const BabyMonitorSignal& signal);
    void receiveMedia(const BabyMonitorSignal& signal);
    QCoro::Task<void> runMediaOperation(BabyMonitorSignal signal);
    QCoro::Task<void> requestListening();
    QCoro::Task<bool> startMonitoring();
    QCoro::Task<void> readVideoFrames();
    QCoro::Task<void> readAudioBytes();
    QCoro::Task<void> release();
    void sendLocalCandidate(const LocalAudioCandidate& candidate);
    void stopInBackground(BabyMonitorEnd end = BabyMonitorEnd::local);
    void fail(std::exception_ptr error);
    void fail(const std::string& stateError);

    BabyMonitorControl& m_control;
    BabyMonitorSessionPort& m_port;
    BabyMonitorControllerHooks& m_hooks;
    BabyMonitorCapture* m_capture;
    std::optional<BabyMonitorInvitation> m_invitation;
    LocalAudioPeer* m_peer;
    BabyMonitorListening* m_listening;

    std::optional<BabyMonitorGrant> m_grant;
    LocalAudioPeer* m_monitorPeer = nullptr;
    bool m_initialized = false;
    bool m_stopping = false;
    bool m_released = false;
    bool m_listeningPresented = false;
    bool m_invitationRetired = false;
    std::exception_ptr m_failure;
    bool m_videoEnded = false;
    std::int64_t m_videoFrames = 0;
    std::optional<std::string> m_videoTrackId;
    std::optional<std::chrono::microseconds> m_lastVideoProgress;
    std::optional<std::chrono::microseconds> m_videoProgressStart;
    std::optional<std::string> m_pendingOffer;
    std::vector<LocalAudioCandidate> m_localCandidates;
    std::size_t m_pendingMediaOperations = 0;
    SharedResult<void> m_mediaChain = SharedResult<void>::completed();
    std::optional<SharedResult<void>> m_stopTask;
    std::optional<SharedResult<void>> m_requestTask;
    std::optional<SharedResult<bool>> m_startTask;
    std::optional<SharedResult<void>> m_audioObservation;
    std::optional<SharedResult<void>> m_videoObservation;
    std::shared_ptr<transport::FeatureSubscription> m_portSubscription;
    std::vector<QMetaObject::Connection> m_connections;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
