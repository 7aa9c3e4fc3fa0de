// QtTalkiePcmPlayer: the Linux shell's native PCM player behind
// "com.ulvoxen/talkie_pcm", over Qt Multimedia's audio output (16 kHz mono
// signed 16-bit, the default output device). One owner at a time:
//   - "open" {"owner"}: true when the player is this owner's (a second
//     owner gets false until the first has closed);
//   - "write" {"owner", "pcm"}: how many of the little-endian samples the
//     output's buffer took now, 0 for another owner or a stopped output;
//   - "finish" {"owner"}: true; what the buffer holds plays out;
//   - "close" {"owner"}: true once the output is released (also for an
//     owner that holds nothing).
// Arguments of the wrong kind fail with PlatformException
// "invalid-arguments"; other methods as a missing implementation.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/value.h"

class QAudioSink;
class QIODevice;

namespace ulvox {

class PlatformChannels;

class QtTalkiePcmPlayer {
public:
    // About 200 ms of voice: enough to ride over a late frame.
    static constexpr int kBufferBytes = 6400;

    QtTalkiePcmPlayer();
    ~QtTalkiePcmPlayer();
    QtTalkiePcmPlayer(const QtTalkiePcmPlayer&) = delete;
    QtTalkiePcmPlayer& operator=(const QtTalkiePcmPlayer&) = delete;

    // Answers the channel on `channels` through this player, which must
    // outlive the registration.
    void install(PlatformChannels& channels);
    QCoro::Task<Value> handle(std::string method, Value arguments);

    const std::optional<std::string>& owner() const { return m_owner; }

private:
    Value answer(const std::string& method, const Value& arguments);
    void release();

    std::optional<std::string> m_owner;
    std::unique_ptr<QAudioSink> m_sink;
    QIODevice* m_device = nullptr;
};

}  // namespace ulvox
