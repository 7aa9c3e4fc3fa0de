// TalkieOpusCapture: one press's microphone, taken through the press's
// recording lease as 16-bit PCM and recorded as Opus packets while the press
// lasts. The capture is current while it is neither closed nor ended and its
// check holds; the first false answer ends it for good. The first failure
// (the encoder, a bad chunk, the microphone opening) is reported once and
// raised again by finish, so a failed press yields no clip.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_opus/binding/talkie_opus_recording.h"

class QByteArray;

namespace ulvox {

class AudioByteStream;
class AudioRecordingLease;

class TalkieOpusCapture {
public:
    // A live press records at most 10 seconds.
    static constexpr std::int64_t kMaximumSamples = 160000;

    using PacketCallback = TalkieOpusRecording::PacketCallback;
    using FailureCallback = std::function<void(std::exception_ptr)>;

    TalkieOpusCapture(std::shared_ptr<AudioRecordingLease> lease, PacketCallback onPacket, FailureCallback onFailure,
                      std::string opusLibrary);
    ~TalkieOpusCapture();
    TalkieOpusCapture(const TalkieOpusCapture&) = delete;
    TalkieOpusCapture& operator=(const TalkieOpusCapture&) = delete;

    // True once the microphone runs and the check still holds; false when
    // refused; fails with a failure of the opening.
    SharedResult<bool> start(std::function<bool()> check);
    // The clip, or nothing when the capture ended or took no sample.
    SharedResult<std::optional<TalkieOpusClip>> finish();
    // Ends the capture without a clip.
    SharedResult<std::optional<TalkieOpusClip>> cancel();
    // Closes the capture for good.
    SharedResult<std::optional<TalkieOpusClip>> close();

    bool current();
    bool closed() const { return m_closed; }

private:
    QCoro::Task<bool> startNow();
    QCoro::Task<bool> open();
    QCoro::Task<std::optional<TalkieOpusClip>> stop();
    void takeChunk(const QByteArray& bytes);
    void fail(std::exception_ptr failure);

    std::shared_ptr<AudioRecordingLease> m_lease;
    PacketCallback m_onPacket;
    FailureCallback m_onFailure;
    std::string m_opusLibrary;
    std::function<bool()> m_check;
    std::unique_ptr<TalkieOpusRecording> m_recording;
    std::shared_ptr<AudioByteStream> m_stream;
    QMetaObject::Connection m_subscription;
    std::optional<SharedResult<bool>> m_opening;
    std::optional<SharedResult<std::optional<TalkieOpusClip>>> m_finishing;
    std::exception_ptr m_failure;
    bool m_closed = false;
    bool m_ended = false;
    // Raised by the destructor for what still runs.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace ulvox
