// TalkieController: the state of one open talkie room (the public room of
// the people around, one private group, one private conversation). It ties
// the room's clip capture over its microphone to the room's floor (who is
// recording now, and its own claims), plays received clips one at a time
// through its output after their single playback was claimed, holds the
// room's live modes (private rooms), and falls silent while an erasure of
// the room's history runs: the erasure waits until the capture let go of
// the microphone and playback stopped.
//
// The screen registers the controller while it is shown, feeds it its
// context and removes it (which closes it) when it goes away. Everything
// runs on the one event loop; work that waits tests its conditions again
// afterwards. A close that failed leaves the controller closing, and the
// next onClose runs the close again.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/voice/talkie_floor.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/ports/audio_ports.h"
#include "ulvoxen_app/media/talkie/talkie_capture.h"
#include "ulvoxen_app/media/talkie/talkie_playback_queue.h"
#include "ulvoxen_app/talkie/talkie_live.h"
#include "ulvoxen_app/talkie/talkie_room_port.h"
#include "ulvoxen_app/talkie/transport_talkie_floors.h"

namespace ulvox {

class MessageHistoryGuards;
class TalkieScope;
class Timer;
class TimerFactory;
struct MessageHistoryScope;

// What a room is made of; the controller owns all of it but the guards and
// the timers.
struct TalkieControllerParts {
    std::unique_ptr<TalkieRoomPort> room;
    transport::TalkieFloorPort port;
    std::shared_ptr<MessageHistoryGuards> guards;
    // None when no microphone lease was free.
    std::unique_ptr<TalkieAudioInput> input;
    std::unique_ptr<TalkieAudioOutput> output;
    std::shared_ptr<const TalkieScope> scope;
    TimerFactory* timers = nullptr;
    // The live peer-to-peer mode and the live Bluetooth mode, when the room has them.
    std::unique_ptr<TalkieLive> live;
    std::unique_ptr<TalkieLive> bluetoothLive;
    bool initiallyListening = true;
};

class TalkieController : public AppLifecycle {
    Q_OBJECT
public:
    enum class Kind { publicRoom, group, privateRoom };

    static constexpr const char* kMicrophoneReleaseFailed = "Microphone release failed";
    static constexpr const char* kIncomplete = "Talkie room incomplete";
    // The upkeep runs again while its own steps change the room, this often at most.
    static constexpr int kUpkeepPasses = 4;

    // StateError kIncomplete without room, guards, output, scope or timers;
    // the floor's ArgumentError for a port bound outside 1 to 512.
    explicit TalkieController(TalkieControllerParts parts);
    ~TalkieController() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The screen is wanted (foreground, focused, current) and its route is current.
    void context(bool active, bool visible);
    void setListening(bool listening);
    // Cancels the capture and repeats a failed stop of the output; true
    // when both may go on again.
    QCoro::Task<bool> retry();

    bool canRecord();
    // A group or private room whose floor someone else holds.
    bool waitingForSpeaker();
    // The listening switch, while the output can play.
    bool listening() const;
    bool livePermitted();
    // The selected live mode, or none.
    TalkieLive* live() const;
    std::chrono::microseconds floorRemaining();
    std::optional<std::string> floorSpeakerName();
    // The author of the clip in play, and its name.
    std::optional<std::string> speakerId() const;
    std::optional<std::string> speakerName();
    std::exception_ptr lastError() const;

    TalkieCapture& capture() { return *m_capture; }
    TalkiePlaybackQueue& playback() { return *m_playback; }
    TalkieFloor& floor() { return m_floor; }
    TalkieAudioOutput& output() { return *m_output; }
    bool hasInput() const { return m_input != nullptr; }
    TalkieLive* peerLive() const { return m_live.get(); }
    TalkieLive* bluetoothLive() const { return m_bluetoothLive.get(); }
    Kind kind() const { return m_kind; }
    const TalkieScope& scope() const { return *m_scope; }
    TalkieRoomPort& room() { return *m_room; }
    const std::optional<std::string>& floorToken() const { return m_floorToken; }
    bool closing() const { return m_closing; }
    bool closed() const { return m_closed; }
    bool active() const { return m_active; }
    bool visible() const { return m_visible; }
    bool listeningSwitch() const { return m_listening; }
    std::size_t erasures() const { return m_erasures; }
    // The authors of the clips the queue holds or plays.
    const std::map<std::string, std::string>& clipAuthors() const { return m_clipAuthors; }

    // Received clips may be heard now.
    bool mayHear();

protected:
    bool mayAct();
    bool mayRecord();

private:
    class CaptureRoom;
    class PlaybackRoom;

    bool historyBusy();
    bool affectedBy(const MessageHistoryScope& scope);
    bool matches(const std::optional<Message>& message);
    bool excluded(const std::string& clipId);
    bool capturing() const;
    void runEffect();
    void receiveObservation(const transport::TalkieFloorObservation& observation);
    void receiveClip(const Message& message);
    void changed();
    void changedNow();
    void claimFloor();
    void releaseFloor();
    void sendFloor(TalkieFloorSignal signal, std::function<bool()> current);
    QCoro::Task<void> duringHistoryErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> quietDown();
    QCoro::Task<void> closeNow();
    void unsubscribe();

    std::unique_ptr<TalkieRoomPort> m_room;
    transport::TalkieFloorPort m_port;
    std::shared_ptr<MessageHistoryGuards> m_guards;
    std::unique_ptr<TalkieAudioInput> m_input;
    std::unique_ptr<TalkieAudioOutput> m_output;
    std::shared_ptr<const TalkieScope> m_scope;
    TimerFactory& m_timers;
    std::unique_ptr<TalkieLive> m_live;
    std::unique_ptr<TalkieLive> m_bluetoothLive;
    Kind m_kind;

    std::unique_ptr<CaptureRoom> m_captureRoom;
    std::unique_ptr<PlaybackRoom> m_playbackRoom;
    TalkieFloor m_floor;
    std::unique_ptr<TalkieCapture> m_capture;
    std::unique_ptr<TalkiePlaybackQueue> m_playback;

    std::optional<std::string> m_floorToken;
    std::map<std::string, std::string> m_speakerNames;
    std::map<std::string, std::string> m_clipAuthors;
    std::unique_ptr<Timer> m_expiryTimer;
    std::size_t m_erasures = 0;
    std::optional<SharedResult<void>> m_quieting;
    bool m_active = false;
    bool m_visible = false;
    bool m_listening = true;
    bool m_closing = false;
    bool m_closed = false;
    bool m_changing = false;
    bool m_changedAgain = false;
    bool m_initialised = false;
    std::optional<SharedResult<void>> m_closeFuture;
    std::set<std::string> m_lastExcluded;

    std::shared_ptr<transport::FeatureSubscription> m_observations;
    std::function<void()> m_stopClips;
    std::function<void()> m_stopInputs;
    std::function<void()> m_releaseGuard;
    QMetaObject::Connection m_guardChanges;
    QMetaObject::Connection m_liveChanges;
    QMetaObject::Connection m_bluetoothChanges;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
