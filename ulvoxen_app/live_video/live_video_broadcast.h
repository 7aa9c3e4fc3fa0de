// LiveVideoBroadcast: the sending side of one live video. It holds the
// microphone for the whole broadcast, shares one camera-and-microphone
// capture among up to 16 viewers, gives each admitted viewer its own sender
// call, invites contacts directly over their private sessions (admitting
// their watch itself) and releases everything in one step when it closes.
// Who may watch over the LAN is the surface's decision: it hands over the
// watches it accepts.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/live_video_signal.h"
#include "ulvoxen_app/live_video/transport_private_live_video.h"

namespace ulvox {

class AudioRecordingLease;
class AudioRecordingLiveLease;
class AudioRecordingService;
class LiveVideoCall;
class LocalAudioSdk;
class LocalLiveVideoCapture;
class TimerFactory;

inline constexpr const char* kLiveVideoBroadcastRetired = "Live video broadcast retired";
inline constexpr const char* kLiveVideoMicrophoneUnavailable = "Live video microphone unavailable";
inline constexpr const char* kLiveVideoInvitationUnavailable = "Live video invitation unavailable";
inline constexpr const char* kLiveVideoInvitationRetired = "Live video invitation retired";

class LiveVideoBroadcast final : public QObject {
    Q_OBJECT

public:
    using Check = std::function<bool()>;
    static constexpr std::size_t kMaxViewers = 16;
    static constexpr std::size_t kMaxInvitations = 16;

    LiveVideoBroadcast(AudioRecordingService& recording, Check wanted, std::shared_ptr<LocalAudioSdk> sdk,
                       TimerFactory& timers);
    ~LiveVideoBroadcast() override;

    // Reserves the microphone; single-flight. StateError "Live video
    // broadcast retired" or "Live video microphone unavailable"; a failed
    // start ends the broadcast.
    SharedResult<void> start();
    // Completes when the invitation was delivered. StateError "Live video
    // invitation unavailable" (not live, port gone, invited already, 16
    // invitations) or "Live video invitation retired".
    SharedResult<void> inviteContact(transport::LiveVideoContact contact);
    // Whether a sender call was made for this watch.
    bool admitWatcher(const transport::LiveVideoPort& port, const LiveVideoSignal& watch, Check wanted);
    // Closes the call over that port's link, announcing the stop.
    SharedResult<void> exclude(const transport::LiveVideoPort& port);
    void synchronize();
    // Single-flight; a failed close may be run again and repeats the release.
    SharedResult<void> close();
    void dispose();

    bool current();
    bool active() { return current() && m_live; }
    bool live() const { return m_live; }
    bool closed() const { return m_closed; }
    std::size_t viewerCount();
    std::size_t calls() const { return m_calls.size(); }
    std::size_t invitations() const { return m_invitations.size(); }
    const std::string& sessionId() const { return m_sessionId; }
    std::exception_ptr failure() const { return m_failure; }

Q_SIGNALS:
    void changed();

private:
    struct Invited {
        transport::LiveVideoContact invitee;
        std::shared_ptr<transport::FeatureSubscription> input;
        bool admitted = false;
        bool sent = false;
        std::optional<SharedResult<void>> withdrawal;
    };
    struct Held {
        transport::LiveVideoPort port;
        std::shared_ptr<LiveVideoCall> call;
    };

    QCoro::Task<void> runStart();
    QCoro::Task<void> runClose();
    QCoro::Task<void> sendInvitation(std::shared_ptr<Invited> invited, Check invitationCurrent);
    SharedResult<void> withdraw(const std::shared_ptr<Invited>& invited);
    void onCallChanged(const std::weak_ptr<LiveVideoCall>& weak);
    void removeCall(const std::shared_ptr<LiveVideoCall>& call);
    bool holds(const std::shared_ptr<Invited>& invited) const;
    void record(std::exception_ptr failure);
    // Closes after a failure, keeping a failure of the close as well.
    void end();
    void watch(SharedResult<void> work);
    void notify();

    std::string m_sessionId;
    AudioRecordingService& m_recording;
    Check m_wanted;
    TimerFactory& m_timers;
    std::unique_ptr<LocalLiveVideoCapture> m_capture;
    std::vector<std::shared_ptr<Invited>> m_invitations;
    // After the capture: the calls go first, while their peers' capture exists.
    std::vector<Held> m_calls;
    std::vector<SharedResult<void>> m_pending;
    std::optional<SharedResult<void>> m_startWork;
    std::optional<SharedResult<void>> m_closeWork;
    std::shared_ptr<AudioRecordingLease> m_lease;
    std::shared_ptr<AudioRecordingLiveLease> m_liveLease;
    bool m_live = false;
    bool m_retired = false;
    bool m_closed = false;
    bool m_disposed = false;
    std::exception_ptr m_failure;
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    TaskOwner m_tasks;
};

}  // namespace ulvox
