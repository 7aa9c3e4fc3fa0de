#include "ulvoxen_app/media/live/local_recording_targets.h"

#include <utility>

namespace ulvox {

LocalAudioRecordingTarget::~LocalAudioRecordingTarget() = default;

BorrowedAudioTarget::BorrowedAudioTarget(std::string peerConnectionId, std::string receiverId, std::string trackId,
                                         std::string streamId,
                                         std::function<bool(const BorrowedAudioTarget&)> currentCheck)
    : m_peerConnectionId(std::move(peerConnectionId)),
      m_receiverId(std::move(receiverId)),
      m_trackId(std::move(trackId)),
      m_streamId(std::move(streamId)),
      m_currentCheck(std::move(currentCheck)) {}

BorrowedAudioVideoTarget::BorrowedAudioVideoTarget(std::shared_ptr<BorrowedAudioTarget> audio,
                                                   std::shared_ptr<BorrowedVideoTarget> video,
                                                   std::function<bool(const BorrowedAudioVideoTarget&)> currentCheck)
    : m_audio(std::move(audio)), m_video(std::move(video)), m_currentCheck(std::move(currentCheck)) {}

bool BorrowedAudioVideoTarget::current() const {
    return m_currentCheck(*this) && m_audio->current() && m_video->current();
}

}  // namespace ulvox
