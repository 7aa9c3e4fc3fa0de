// Recording targets a listening peer lends out: they name the native
// connection, receiver and track of what arrived, so the native recorder can
// record it, and answer at every moment whether they still hold. A target is
// checked, not locked: its holder asks `current` whenever it needs to know.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace ulvox {

class LocalAudioRecordingTarget {
public:
    virtual ~LocalAudioRecordingTarget();
    virtual std::string peerConnectionId() const = 0;
    virtual std::string receiverId() const = 0;
    virtual std::string trackId() const = 0;
    virtual bool current() const = 0;
};

class BorrowedAudioTarget : public LocalAudioRecordingTarget {
public:
    BorrowedAudioTarget(std::string peerConnectionId, std::string receiverId, std::string trackId, std::string streamId,
                        std::function<bool(const BorrowedAudioTarget&)> currentCheck);
    std::string peerConnectionId() const override { return m_peerConnectionId; }
    std::string receiverId() const override { return m_receiverId; }
    std::string trackId() const override { return m_trackId; }
    std::string streamId() const { return m_streamId; }
    bool current() const override { return m_currentCheck(*this); }

private:
    std::string m_peerConnectionId;
    std::string m_receiverId;
    std::string m_trackId;
    std::string m_streamId;
    std::function<bool(const BorrowedAudioTarget&)> m_currentCheck;
};

// Describes the received video track.
class BorrowedVideoTarget final : public BorrowedAudioTarget {
public:
    using BorrowedAudioTarget::BorrowedAudioTarget;
};

class BorrowedAudioVideoTarget final : public LocalAudioRecordingTarget {
public:
    BorrowedAudioVideoTarget(std::shared_ptr<BorrowedAudioTarget> audio, std::shared_ptr<BorrowedVideoTarget> video,
                             std::function<bool(const BorrowedAudioVideoTarget&)> currentCheck);
    std::string peerConnectionId() const override { return m_audio->peerConnectionId(); }
    std::string receiverId() const override { return m_audio->receiverId(); }
    std::string trackId() const override { return m_audio->trackId(); }
    std::string videoReceiverId() const { return m_video->receiverId(); }
    std::string videoTrackId() const { return m_video->trackId(); }
    // Its own check, then the audio target's, then the video target's.
    bool current() const override;
    const std::shared_ptr<BorrowedAudioTarget>& audio() const { return m_audio; }
    const std::shared_ptr<BorrowedVideoTarget>& video() const { return m_video; }

private:
    std::shared_ptr<BorrowedAudioTarget> m_audio;
    std::shared_ptr<BorrowedVideoTarget> m_video;
    std::function<bool(const BorrowedAudioVideoTarget&)> m_currentCheck;
};

}  // namespace ulvox
