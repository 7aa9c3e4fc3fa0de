/*
 * Passes captured bytes on as signals until the stream is finished; after that, push and finish do
 * nothing.
 */
#include "ulvoxen_app/media/audio/audio_recorder.h"

namespace ulvox {

AudioByteStream::AudioByteStream() = default;
AudioByteStream::~AudioByteStream() = default;

void AudioByteStream::push(const QByteArray& data) {
    if (m_finished || data.isEmpty()) return;
    Q_EMIT bytes(data);
}

void AudioByteStream::finish() {
    if (m_finished) return;
    // Set before the signal, so a slot that calls finish() again returns at once.
    m_finished = true;
    Q_EMIT finished();
}

AudioRecorder::~AudioRecorder() = default;

}  // namespace ulvox
