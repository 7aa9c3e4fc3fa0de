// TalkiePcmOutput: the native PCM player of live talkie voice, reached over
// the platform channel "com.ulvoxen/talkie_pcm" ("open", "write", "finish"
// and "close", each naming its owner by a fresh 24-character token). One
// playback at a time holds the player; a second open gets nothing until the
// first has been closed. A playback serves a purpose (a check its caller
// made once, compared by identity): the first time the purpose fails, or the
// playback is no longer the output's active one, it is closed for good.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class PlatformChannels;
class Value;

inline constexpr const char* kTalkiePcmChannel = "com.ulvoxen/talkie_pcm";

// Whether the caller of a playback is still current; its identity names the
// caller to stopFor.
using TalkiePcmPurpose = std::shared_ptr<const std::function<bool()>>;

class TalkiePcmPlayback;

class TalkiePcmOutput {
public:
    // A fresh 24-character request token for each playback.
    using TokenSource = std::function<std::string()>;

    static constexpr int kMaxWriteSamples = 320;

    // `supported`: whether this system has the player (the desktop build's
    // shell answers the channel with its own).
    TalkiePcmOutput(PlatformChannels& channels, bool supported, TokenSource newToken);
    ~TalkiePcmOutput();
    TalkiePcmOutput(const TalkiePcmOutput&) = delete;
    TalkiePcmOutput& operator=(const TalkiePcmOutput&) = delete;

    // A started playback for this purpose, or null when the output is not
    // supported, closed, busy or the purpose no longer holds. The player's
    // failure to open passes, after the playback was closed.
    QCoro::Task<std::shared_ptr<TalkiePcmPlayback>> open(TalkiePcmPurpose purpose);
    // Closes the active playback.
    QCoro::Task<void> stop();
    // Closes the active playback only when it serves this very purpose.
    QCoro::Task<void> stopFor(TalkiePcmPurpose purpose);
    // Closes the output for good and stops.
    QCoro::Task<void> close();

    bool supported() const;
    std::shared_ptr<TalkiePcmPlayback> active() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

class TalkiePcmPlayback : public std::enable_shared_from_this<TalkiePcmPlayback> {
public:
    TalkiePcmPlayback(std::shared_ptr<TalkiePcmOutput::State> output, TalkiePcmPurpose purpose, std::string owner);
    ~TalkiePcmPlayback();
    TalkiePcmPlayback(const TalkiePcmPlayback&) = delete;
    TalkiePcmPlayback& operator=(const TalkiePcmPlayback&) = delete;

    // How many of 1..320 samples the player took; 0 once not current or
    // finished. ArgumentError on "pcm.length"; StateError "Talkie PCM write
    // already pending" or "Invalid PCM write result".
    QCoro::Task<int> write(std::vector<std::int16_t> pcm);
    // Once, while current: true when the player will play out what it holds
    // and end.
    QCoro::Task<bool> finish();
    // Shared by concurrent callers. StateError "Talkie PCM closure
    // unavailable" when the player refuses; the playback then stays the
    // output's active one and a later close tries again.
    SharedResult<void> close();

    // Not closed, the output open, still its active playback, and the
    // purpose holding; the first false closes it for good.
    bool current();
    bool closed() const { return m_closed; }
    bool released() const { return m_released; }
    const std::string& owner() const { return m_owner; }
    const TalkiePcmPurpose& purpose() const { return m_purpose; }

private:
    friend class TalkiePcmOutput;

    QCoro::Task<bool> start();
    static QCoro::Task<void> closeNow(std::shared_ptr<TalkiePcmPlayback> self);
    static QCoro::Task<Value> call(std::shared_ptr<TalkiePcmPlayback> self, std::string method, Value arguments);
    Value ownerArguments() const;

    std::shared_ptr<TalkiePcmOutput::State> m_output;
    TalkiePcmPurpose m_purpose;
    std::string m_owner;
    std::optional<SharedResult<bool>> m_open;
    std::optional<SharedResult<Value>> m_inFlight;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    bool m_finished = false;
    bool m_released = false;
};

}  // namespace ulvox
