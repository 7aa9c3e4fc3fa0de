// The attachment players' platform side over Qt Multimedia: an audio player
// and a video player controller over QMediaPlayer, fed the playback
// session's loopback address. Their operations complete when the player has
// taken them (a URL once the media is loaded or has failed to load).
#pragma once

#include <memory>

#include "ulvoxen_app/media/ports/media_player_ports.h"

namespace ulvox {

class QtAudioPlayerFactory final : public AudioPlayerFactory {
public:
    std::unique_ptr<AudioPlayer> createAudioPlayer() override;
};

class QtVideoPlayerFactory final : public VideoPlayerFactory {
public:
    std::unique_ptr<VideoPlayerController> createVideoPlayer(QUrl source) override;
};

// A controller over the address (a playback session or a video copy's file).
std::unique_ptr<VideoPlayerController> createQtVideoPlayerController(QUrl source);

}  // namespace ulvox
