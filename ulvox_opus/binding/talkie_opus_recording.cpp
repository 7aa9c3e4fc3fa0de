/*
 * Collects bytes into samples, samples into frames and frames into packets. addPcm pairs the bytes
 * and passes each sample to take, which calls encodeFrame whenever 320 have gathered; finish pads
 * through the same encodeFrame, so padding packets reach the callback as well. Closing is final
 * and drops the packets, while the sample count stays readable.
 */
#include "ulvox_opus/binding/talkie_opus_recording.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"

namespace ulvox {
namespace {

constexpr const char* kCaptureClosed = "Talkie PCM capture closed";

// Runs in the first member initializer, so a bad maximum is reported before the codec library is
// touched.
std::int64_t checkedMaximum(std::int64_t maximum) {
    if (maximum < 1) throw ArgumentError("Invalid argument (maximumSamples): " + std::to_string(maximum));
    return maximum;
}

}  // namespace

TalkieOpusRecording::TalkieOpusRecording(std::int64_t maximumSamples, PacketCallback onPacket,
                                         const std::string& library)
    : m_maximumSamples(checkedMaximum(maximumSamples)), m_onPacket(std::move(onPacket)), m_encoder(library) {}

TalkieOpusRecording::~TalkieOpusRecording() { close(); }

void TalkieOpusRecording::addPcm(ByteView chunk) {
    if (m_closed) throw StateError(kCaptureClosed);
    if (m_samples >= m_maximumSamples) return;
    std::size_t at = 0;
    // With 0x34 waiting and 0x12 arriving first, the sample is 0x1234. A byte waits only while
    // there is room for one more sample, so the maximum needs no check here.
    if (m_pendingByte && !chunk.empty()) {
        const auto low = *std::exchange(m_pendingByte, std::nullopt);
        take(static_cast<std::int16_t>(static_cast<std::uint16_t>(low | chunk[0] << 8)));
        at = 1;
    }
    while (at + 1 < chunk.size() && m_samples < m_maximumSamples) {
        take(static_cast<std::int16_t>(static_cast<std::uint16_t>(chunk[at] | chunk[at + 1] << 8)));
        at += 2;
    }
    // Once the maximum is reached a last odd byte is dropped; kept, it would make finish fail.
    if (at + 1 == chunk.size() && m_samples < m_maximumSamples) m_pendingByte = chunk[at];
}

void TalkieOpusRecording::take(std::int16_t sample) {
    m_frame[static_cast<std::size_t>(m_fill)] = sample;
    ++m_fill;
    ++m_samples;
    if (m_fill == kTalkieOpusFrameSamples) encodeFrame();
}

void TalkieOpusRecording::encodeFrame() {
    m_packets.push_back(m_encoder.encode(m_frame));
    m_fill = 0;
    if (m_onPacket) m_onPacket(static_cast<std::int64_t>(m_packets.size()) - 1, m_packets.back());
}

std::optional<TalkieOpusClip> TalkieOpusRecording::finish() {
    if (m_closed) throw StateError(kCaptureClosed);
    // Closes on a throw as well as on return. The clip holds its own copy of the packets, so
    // clearing them afterwards does not affect it.
    struct CloseOnReturn {
        TalkieOpusRecording& recording;
        ~CloseOnReturn() { recording.close(); }
    } closeOnReturn{*this};
    if (m_pendingByte) throw FormatError("Incomplete PCM sample");
    if (m_samples == 0) return std::nullopt;
    // With 16000 samples and a lookahead of 104, 50 packets cover 16000 of the 16104 needed, so
    // one packet of silence follows.
    const std::int64_t lookahead = m_encoder.lookahead48k() / 3;
    // Silence past the end until the last packet holds the end shifted by the
    // codec delay.
    while (static_cast<std::int64_t>(m_packets.size()) * kTalkieOpusFrameSamples < m_samples + lookahead) {
        std::fill(m_frame.begin() + m_fill, m_frame.end(), std::int16_t{0});
        m_fill = kTalkieOpusFrameSamples;
        encodeFrame();
    }
    TalkieOpusClip clip;
    clip.bytes = archiveTalkieOpus(m_packets, m_encoder.lookahead48k(), m_samples);
    clip.lookahead48k = m_encoder.lookahead48k();
    clip.packets = m_packets;
    clip.samples = m_samples;
    return clip;
}

void TalkieOpusRecording::close() {
    if (m_closed) return;
    m_closed = true;
    m_encoder.close();
    m_frame.fill(0);
    m_pendingByte.reset();
    m_packets.clear();
}

}  // namespace ulvox
