// The shared camera and microphone capture of one live-video broadcast: one
// capture feeds up to 16 viewer peers (live-video senders), opened once on
// the first viewer's offer and shared by all. The capture owns the stream
// and the viewer peers; a viewer never stops the shared tracks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/media/live/local_audio_sdk.h"

namespace ulvox {

class LocalAudioPeer;
class TimerFactory;

inline constexpr std::size_t kLiveVideoViewerLimit = 16;

class LocalLiveVideoCapture {
public:
    LocalLiveVideoCapture(std::function<bool()> current, std::shared_ptr<LocalAudioSdk> sdk, TimerFactory& timers);
    ~LocalLiveVideoCapture();
    LocalLiveVideoCapture(const LocalLiveVideoCapture&) = delete;
    LocalLiveVideoCapture& operator=(const LocalLiveVideoCapture&) = delete;

    // A new live-video sender peer, held by the capture until closeViewer.
    LocalAudioPeer& reserveViewer(std::function<bool()> viewerCurrent);
    SharedResult<void> closeViewer(LocalAudioPeer& viewer);
    SharedResult<void> close();

    std::size_t viewerCount() const { return m_viewers.size(); }
    bool live();

private:
    SharedResult<std::shared_ptr<NativeMediaStream>> open();
    QCoro::Task<std::shared_ptr<NativeMediaStream>> acquire();
    QCoro::Task<void> release();
    QCoro::Task<void> closeHeldViewer(LocalAudioPeer* viewer);

    std::function<bool()> m_current;
    std::shared_ptr<LocalAudioSdk> m_sdk;
    TimerFactory& m_timers;
    std::vector<std::unique_ptr<LocalAudioPeer>> m_viewers;
    bool m_retired = false;
    std::shared_ptr<NativeMediaStream> m_sharedStream;
    std::optional<SharedResult<std::shared_ptr<NativeMediaStream>>> m_acquisition;
    std::optional<SharedResult<void>> m_closeInProgress;
    // Peers whose close is running after they left the set; kept until it ends.
    std::vector<std::unique_ptr<LocalAudioPeer>> m_closing;
    std::shared_ptr<char> m_lifetime = std::make_shared<char>();
    TaskOwner m_tasks;
};

}  // namespace ulvox
