// The one WebRTC peer of the application: every live media path between two
// nearby devices (a live talkie burst, the baby monitor, a live video call)
// runs through one instance. Media flows one way: the `monitor` captures and
// offers send-only media, the `listener` answers receive-only. The peer never
// sends anything itself: offers, answers and candidates go to the caller.
//
// A peer serves one purpose, given as a current check: once it answers false
// every operation fails with "Local media purpose retired" and no event is
// published (for good in live-video mode). Every operation that touches the
// native connection runs on one chain, so the platform never sees two at a
// time, and every native call is bounded so that `close` always releases
// the microphone and camera.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/browser_monitor_description.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"
#include "ulvoxen_app/media/live/local_media_sdp.h"
#include "ulvoxen_app/media/live/local_recording_targets.h"
#include "ulvoxen_app/media/live/received_media_counters.h"

namespace ulvox {

class TimerFactory;

inline constexpr std::chrono::milliseconds kLocalNativeCallBound{10000};

struct LocalAudioPeerOptions {
    bool allowAudioSuspension = false;
    bool allowVideo = false;
    std::function<QCoro::Task<void>()> beforeRelease;
    // How long one native call may take before it fails with a time-out.
    std::chrono::milliseconds nativeCallBound = kLocalNativeCallBound;
};

class LocalAudioPeer final : public QObject {
    Q_OBJECT

public:
    using CurrentCheck = std::function<bool()>;
    using CaptureOpener = std::function<SharedResult<std::shared_ptr<NativeMediaStream>>()>;

    LocalAudioPeer(CurrentCheck current, LocalAudioRole role, std::shared_ptr<LocalAudioSdk> sdk,
                   TimerFactory& timers, LocalAudioPeerOptions options = {});
    ~LocalAudioPeer() override;

    static std::unique_ptr<LocalAudioPeer> liveVideoViewer(std::function<QCoro::Task<void>()> beforeRelease,
                                                           CurrentCheck current, std::shared_ptr<LocalAudioSdk> sdk,
                                                           TimerFactory& timers);
    // The sender of one viewer of a shared live-video capture.
    static std::unique_ptr<LocalAudioPeer> liveVideoSender(CaptureOpener opener, CurrentCheck current,
                                                           std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers);

    LocalAudioRole role() const { return m_role; }
    bool liveVideoMode() const { return m_liveVideoMode; }

    SharedResult<std::string> startLocalMonitor(bool video = false);
    SharedResult<void> acceptListenerAnswer(std::string answer);
    SharedResult<std::string> acceptMonitorOffer(std::string offer);
    SharedResult<void> addCandidate(std::string candidate, std::optional<std::string> mid, int mediaLine = 0);
    SharedResult<void> setAudioSending(bool enabled, std::function<bool()> stillWanted);
    SharedResult<void> setVideoSending(bool enabled);
    SharedResult<std::string> startLiveVideo();
    SharedResult<void> close();

    // The browser monitor: a complete offer (all candidates gathered, none
    // trickled) with its DTLS fingerprint, on senders without tracks.
    // StateError "Browser monitor media unavailable" outside the monitor
    // role; TimeoutError when gathering does not complete in 30 seconds;
    // FormatError "Invalid browser monitor offer".
    SharedResult<BrowserMonitorOffer> prepareBrowserMonitor(bool video);
    // Holds the browser's answer, not yet applied, and gives its
    // fingerprint; FormatError "Invalid browser monitor answer".
    SharedResult<Bytes> reserveBrowserMonitorAnswer(std::string answer);
    // Captures and attaches the microphone (and camera) and applies the
    // held answer, asking `gesture` after every wait.
    SharedResult<void> captureForBrowserMonitor(std::function<bool()> gesture);

    bool hasVideo();
    std::optional<NativeTrack> receivedVideo();
    std::shared_ptr<LocalAudioRecordingTarget> recordingTarget();
    std::shared_ptr<LocalAudioRecordingTarget> videoRecordingTarget();
    SharedResult<std::optional<ReceivedAudioBytes>> receivedAudioBytes();
    SharedResult<std::optional<ReceivedVideoFrames>> receivedVideoFrames();

    bool isReleased() const { return m_released; }
    bool eventsClosed() const { return m_eventsClosed; }

Q_SIGNALS:
    void published(const ulvox::LocalAudioEvent& value);
    // The event stream ended: the release finished.
    void eventsEnded();

private:
    class Handlers;
    friend class Handlers;

    bool live();
    void requireCurrent();
    template <typename Operation>
    auto serial(Operation operation);
    template <typename T>
    QCoro::Task<T> native(QCoro::Task<T> task);

    QCoro::Task<std::shared_ptr<NativePeerConnection>> prepare(bool prepareAudio = true);
    QCoro::Task<BrowserMonitorOffer> runPrepareBrowserMonitor(bool video);
    QCoro::Task<BrowserMonitorOffer> gatheredOffer(std::shared_ptr<NativePeerConnection> connection,
                                                   std::optional<std::string> draft);
    QCoro::Task<void> runCaptureForBrowserMonitor(std::function<bool()> gesture);
    void onGatheringState(NativeGatheringState state);
    QCoro::Task<std::string> runStartLocalMonitor(bool video);
    QCoro::Task<std::string> offerWithCapture(std::shared_ptr<NativePeerConnection> connection,
                                              std::shared_ptr<NativeMediaStream> stream);
    QCoro::Task<NativeDescription> oneWayOffer(std::shared_ptr<NativePeerConnection> connection);
    QCoro::Task<std::string> assignVideoMids(std::shared_ptr<NativePeerConnection> connection);
    QCoro::Task<void> configureVideoPair(std::shared_ptr<NativePeerConnection> connection,
                                         NativeTransceiver audio, NativeTransceiver video, bool trackless = false);
    QCoro::Task<std::string> setLocal(std::shared_ptr<NativePeerConnection> connection, NativeDescription description,
                                      bool offer, std::optional<std::string> draft);
    QCoro::Task<std::string> runAcceptMonitorOffer(std::string offer, bool video);
    QCoro::Task<void> configureVideoReceiver(std::shared_ptr<NativePeerConnection> connection);
    QCoro::Task<void> configureCodec(std::shared_ptr<NativePeerConnection> connection, NativeTransceiver transceiver,
                                     bool video);
    QCoro::Task<void> setRemote(std::shared_ptr<NativePeerConnection> connection, NativeDescription description);
    QCoro::Task<void> runAddCandidate(std::uint64_t key);
    QCoro::Task<void> runSetAudioSending(bool enabled, std::function<bool()> stillWanted);
    QCoro::Task<void> runSetVideoSending(bool enabled);
    QCoro::Task<std::string> runStartLiveVideo();
    QCoro::Task<void> release();
    QCoro::Task<std::vector<NativeStatsReport>> readNativeStats();
    QCoro::Task<std::optional<ReceivedAudioBytes>> readAudioBytes();
    QCoro::Task<std::optional<ReceivedVideoFrames>> readVideoFrames();

    bool candidateMatches(const NativeIceCandidate& candidate) const;
    void publish(LocalAudioEvent value);

    void onLocalCandidate(const NativeIceCandidate& candidate);
    void onConnectionState(NativeConnectionState state);
    void onTrack(const NativeTrackEvent& event);
    void onTrackRemoved(const NativeTrack& track);
    void onStreamRemoved(const NativeStreamInfo& stream);
    void acceptAudioTrack(const NativeTrackEvent& event);
    void acceptVideoTrack(const NativeTrackEvent& event);
    bool validVideo(const NativeTrackEvent& event) const;
    std::shared_ptr<BorrowedAudioTarget> targetFrom(const NativeTrackEvent& event) const;
    void endVideo();
    void closeAfterUnexpectedMedia();

    struct PendingCandidate {
        std::uint64_t key = 0;
        NativeIceCandidate candidate;
    };

    CancellationSource m_cancel;
    LocalAudioRole m_role;
    bool m_liveVideoMode = false;
    CaptureOpener m_captureOpener;
    bool m_allowVideo = false;
    bool m_allowAudioSuspension = false;
    std::optional<std::pair<std::string, NativeTrack>> m_audioSuspension;  // sender id, capture track
    bool m_sessionVideo = false;
    bool m_videoSending = false;
    std::optional<std::string> m_videoSenderId;
    std::optional<std::string> m_audioSenderId;
    std::optional<std::string> m_reservedAnswer;
    std::optional<SharedResult<void>> m_gatheringWaiter;
    std::optional<NativeTrack> m_receivedVideoTrack;
    std::optional<std::string> m_receivedVideoStreamId;
    bool m_videoEnded = false;
    CurrentCheck m_current;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
    std::chrono::milliseconds m_nativeCallBound;
    std::function<QCoro::Task<void>()> m_beforeRelease;
    std::shared_ptr<NativePeerConnection> m_connection;
    std::shared_ptr<NativeMediaStream> m_localStream;
    std::optional<SharedResult<void>> m_closeInProgress;
    SingleFlight<std::optional<ReceivedAudioBytes>> m_audioBytesRead;
    SingleFlight<std::optional<ReceivedVideoFrames>> m_videoFramesRead;
    SingleFlight<std::vector<NativeStatsReport>> m_statsRead;
    bool m_closed = false;
    bool m_released = false;
    bool m_eventsClosed = false;
    bool m_started = false;
    bool m_remoteSet = false;
    std::vector<std::string> m_remoteMids;
    std::shared_ptr<BorrowedAudioTarget> m_audioTarget;
    std::shared_ptr<BorrowedVideoTarget> m_videoTarget;
    std::shared_ptr<BorrowedAudioVideoTarget> m_combinedTarget;
    std::vector<PendingCandidate> m_pendingCandidates;
    std::map<std::uint64_t, std::size_t> m_candidateSizes;
    std::map<std::uint64_t, NativeIceCandidate> m_trackedCandidates;
    std::uint64_t m_nextCandidateKey = 1;
    std::unique_ptr<Handlers> m_handlers;
    // Lent targets ask the peer through this, so one that outlives the peer answers false.
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    OperationChain m_chain;
    TaskOwner m_tasks;
};

}  // namespace ulvox
