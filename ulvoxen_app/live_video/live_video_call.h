// LiveVideoCall: one WebRTC connection of a live video between the
// broadcaster and one viewer, and the signalling that sets it up and tears it
// down over a LiveVideoPort. A sender is made by the broadcast for one
// admitted watch: it owns a sending peer reserved on the shared capture,
// offers and accepts the viewer's answer. A viewer owns a receive-only peer,
// sends the watch, answers the offer and exposes the received video.
//
// Signalling is bounded per call: 16 own candidates (64 KiB) held until the
// own description went out, 16 remote candidates (64 KiB) applied, 16
// unfinished sends before candidates are dropped. A call that does not
// connect within 30 seconds of its start fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvoxen_app/media/live/local_audio_events.h"
#include "ulvoxen_app/media/live/received_media_counters.h"
#include "ulvoxen_app/live_video/transport_private_live_video.h"

namespace ulvox {

class LocalAudioPeer;
class LocalAudioSdk;
class LocalLiveVideoCapture;
class Timer;
class TimerFactory;

inline constexpr const char* kLiveVideoConnectionRetired = "Live video connection retired";
inline constexpr const char* kLiveVideoConnectionTimedOut = "Live video connection timed out";
inline constexpr const char* kLiveVideoConnectionEnded = "Live video connection ended";
inline constexpr const char* kLiveVideoTrackEnded = "Live video track ended";
inline constexpr const char* kWatchHasAnotherPurpose = "Watch has another purpose";

class LiveVideoCall final : public QObject {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    // The viewer's membership proof naming its peer id, or none.
    using ProofHook = std::function<QCoro::Task<std::optional<LiveVideoGroupProof>>(std::string peerId)>;

    static constexpr std::chrono::milliseconds kConnectTime{30000};
    static constexpr std::size_t kSignalLimit = 16;
    static constexpr std::size_t kSignalBytes = 65536;

    // ArgumentError "Watch has another purpose" unless `watch` is this
    // session's watch; the capture's StateError when it has no slot left.
    static std::unique_ptr<LiveVideoCall> sender(std::string sessionId, LocalLiveVideoCapture& capture,
                                                 transport::LiveVideoPort port, Check wanted,
                                                 const LiveVideoSignal& watch, TimerFactory& timers);
    static std::unique_ptr<LiveVideoCall> viewer(std::function<QCoro::Task<void>()> beforeRelease,
                                                 std::string sessionId, ProofHook groupProof,
                                                 transport::LiveVideoPort port, Check wanted,
                                                 std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers);
    ~LiveVideoCall() override;

    SharedResult<void> start();
    SharedResult<void> close(bool announce = true);
    // Ends a running call that is no longer current, announcing the stop.
    void synchronize();
    // No more notifications; ends the call (announcing) unless closed.
    void dispose();

    bool current();
    bool ended() { return !current(); }
    bool connected() { return current() && m_connected; }
    std::optional<LocalAudioTrack> picture() { return connected() ? m_picture : std::nullopt; }
    std::exception_ptr failure() const { return m_failure; }
    bool closed() const { return m_closed; }
    bool running() const { return m_running; }
    bool started() const { return m_startWork.has_value(); }
    bool isSender() const { return m_capture != nullptr; }
    const std::string& peerId() const { return m_peerId; }
    const std::string& sessionId() const { return m_sessionId; }
    const transport::LiveVideoPort& port() const { return m_port; }
    // The wire size of the own candidates held for the description.
    std::size_t queuedBytes() const { return m_queuedBytes; }
    std::size_t queuedSignals() const { return m_queued.size(); }
    // What a viewer's peer has received of the video; none for a sender or
    // once the peer is gone.
    SharedResult<std::optional<ReceivedVideoFrames>> receivedVideoFrames();

Q_SIGNALS:
    void changed();

private:
    LiveVideoCall(std::string peerId, transport::LiveVideoPort port, std::string sessionId, Check wanted,
                  TimerFactory& timers);

    QCoro::Task<void> runStart();
    QCoro::Task<void> runClose();
    QCoro::Task<void> runSend(SharedResult<void> previous, LiveVideoSignal signal, bool terminal);
    SharedResult<void> send(LiveVideoSignal signal, bool terminal = false);
    QCoro::Task<void> sendDescription(std::string description, LiveVideoMethod method);
    QCoro::Task<void> answerOffer(std::string offer);
    QCoro::Task<void> acceptAnswer(std::string answer);
    void receive(const LiveVideoSignal& signal);
    void onEvent(const LocalAudioEvent& event);
    void onCandidate(const LocalAudioCandidate& candidate);
    static LocalAudioTrack pictureOf(LocalAudioTrack track);
    void onTimeout();
    void fail(std::exception_ptr error);
    void end(bool announce);
    // Sends that fail fail the call.
    void sendOrFail(LiveVideoSignal signal);
    void watchDescription(SharedResult<void> work);
    void notify();
    LocalAudioPeer* peer() const;

    std::string m_peerId;
    transport::LiveVideoPort m_port;
    std::string m_sessionId;
    Check m_wanted;
    TimerFactory& m_timers;
    LocalLiveVideoCapture* m_capture = nullptr;
    ProofHook m_groupProof;
    // A viewer owns its peer; a sender's peer is the capture's.
    std::unique_ptr<LocalAudioPeer> m_ownPeer;
    QPointer<LocalAudioPeer> m_peer;
    std::vector<LiveVideoSignal> m_queued;
    std::vector<SharedResult<void>> m_sending;
    std::shared_ptr<transport::FeatureSubscription> m_signalSubscription;
    QMetaObject::Connection m_eventConnection;
    SharedResult<void> m_sendChain = SharedResult<void>::completed();
    std::optional<SharedResult<void>> m_startWork;
    std::optional<SharedResult<void>> m_descriptionWork;
    std::optional<SharedResult<void>> m_closeWork;
    std::unique_ptr<Timer> m_connectTimer;
    std::exception_ptr m_failure;
    std::optional<LocalAudioTrack> m_picture;
    std::size_t m_queuedBytes = 0;
    std::size_t m_remoteCandidates = 0;
    std::size_t m_remoteBytes = 0;
    bool m_retired = false;
    bool m_closed = false;
    bool m_disposed = false;
    bool m_described = false;
    bool m_connected = false;
    bool m_running = false;
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    TaskOwner m_tasks;
};

}  // namespace ulvox
