// Loudness frames, calibration and alerts of the noise detector.
#include "ulvoxen_app/monitor/baby_monitor_noise.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Turns microphone bytes into frame loudness and compares it with a level learnt from the room.
// Bytes pass through add into samples and frames, and completeFrame then either gathers
// calibration figures or looks for an alert. No alert is possible until beginCalibration, enough
// audio and a successful finishCalibration have set a threshold. Closing is final, and happens by
// itself once a call finds the owner's check false.
BabyMonitorNoise::BabyMonitorNoise(BabyMonitorClock now, BabyMonitorCheck isCurrent)
    : m_now(std::move(now)), m_isCurrent(std::move(isCurrent)) {}

bool BabyMonitorNoise::stillCurrent() {
    if (m_closed) return false;
    if (!m_isCurrent()) {
        close();
        return false;
    }
    return true;
}

void BabyMonitorNoise::restartFrame() {
    m_frameSum = 0;
    m_frameCount = 0;
}

void BabyMonitorNoise::restartQuietWindow() {
    m_quietFrames = 0;
    m_quietMax = 0;
}

BabyMonitorNoise::Result BabyMonitorNoise::add(std::span<const std::uint8_t> bytes) {
    Result result;
    if (!stillCurrent()) return result;
    std::size_t at = 0;
    const auto consume = [&](int sample) {
        m_frameSum += static_cast<std::int64_t>(sample) * sample;
        if (++m_frameCount < kFrameSamples) return;
        // A frame of constant 16384 gives 0.5, and one of constant -32768 gives 1. The sum can
        // reach about 3.4e11, hence its 64-bit type.
        const double loudness = std::sqrt(static_cast<double>(m_frameSum) / kFrameSamples) / 32768.0;
        restartFrame();
        completeFrame(loudness, result);
    };
    // Aligned samples are read two bytes at a time; the byte-wise path below
    // keeps a sample split across chunks or shifted by a discard.
    if (!m_skipByte && m_pendingByte < 0) {
        // An odd last byte is left to the loop below, which keeps it in m_pendingByte for the next
        // chunk.
        for (; at + 1 < bytes.size(); at += 2) {
            consume(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8))));
        }
    }
    for (const std::uint8_t byte : bytes.subspan(at)) {
        if (m_skipByte) {
            m_skipByte = false;
            continue;
        }
        if (m_pendingByte < 0) {
            m_pendingByte = byte;
            continue;
        }
        int sample = m_pendingByte + 256 * byte;
        if (sample > 32767) sample -= 65536;
        m_pendingByte = -1;
        consume(sample);
    }
    return result;
}

void BabyMonitorNoise::completeFrame(double loudness, Result& result) {
    result.level = result.level ? std::max(*result.level, loudness) : loudness;
    if (m_calibrating) {
        m_calibrationSamples += kFrameSamples;
        m_calibrationMax = std::max(m_calibrationMax, loudness);
        m_calibrationMin = std::min(m_calibrationMin, loudness);
        return;
    }
    if (!m_threshold) return;
    const double effective = m_adaptiveThreshold ? *m_adaptiveThreshold : *m_threshold;
    if (loudness > effective) {
        if (m_adaptiveThreshold) restartQuietWindow();
        const auto now = m_now();
        // Suppressed loud frames leave m_lastAlertAt alone, so steady noise alerts again after 5
        // seconds instead of staying silent.
        if (!m_lastAlertAt || now - *m_lastAlertAt >= kAlertSpacing) {
            m_lastAlertAt = now;
            result.alert = true;
        }
        return;
    }
    if (!m_adaptiveThreshold) return;
    m_quietMax = std::max(m_quietMax, loudness);
    // 250 frames of 320 samples are 5 seconds at 16 kHz. In adaptive mode a loud frame restarts
    // the count, so the window holds only consecutive quiet frames.
    if (++m_quietFrames >= kQuietWindowFrames) {
        m_adaptiveThreshold = std::min(*m_threshold, m_quietMax + (m_calibrationMax - m_calibrationMin));
        restartQuietWindow();
    }
}

void BabyMonitorNoise::discardPlaybackSamples(std::int64_t byteCount) {
    if (m_closed || byteCount < 0) return;
    const bool midSample = m_skipByte || m_pendingByte >= 0;
    const bool even = byteCount % 2 == 0;
    // Keeps the byte alignment across the gap: the next byte is skipped when it is the high half
    // of a sample whose low half is gone. From a sample boundary, 640 dropped bytes need no skip
    // and 641 need one; from mid-sample it is the reverse.
    m_skipByte = midSample == even;
    m_pendingByte = -1;
    restartFrame();
    restartQuietWindow();
}

void BabyMonitorNoise::beginCalibration() {
    if (!stillCurrent()) return;
    m_calibrating = true;
    m_threshold.reset();
    m_floor.reset();
    m_adaptiveThreshold.reset();
    m_lastAlertAt.reset();
    m_calibrationMax = 0;
    m_calibrationMin = 1;
    m_calibrationSamples = 0;
    restartFrame();
    restartQuietWindow();
}

bool BabyMonitorNoise::finishCalibration() {
    if (!stillCurrent()) return false;
    // Only whole frames count, so seven are needed: six give 1920 samples, seven 2240. A refusal
    // leaves calibration running, so the call can be repeated after more audio, but a maximum of 1
    // never falls and needs a new beginCalibration.
    if (!m_calibrating || m_calibrationSamples < kMinCalibrationSamples || m_calibrationMax >= 1) return false;
    m_calibrating = false;
    m_threshold = m_calibrationMax;
    m_floor = m_calibrationMax;
    restartFrame();
    return true;
}

void BabyMonitorNoise::setThreshold(double threshold) {
    if (m_closed || !m_floor || !stillCurrent() || !std::isfinite(threshold) || threshold < *m_floor ||
        threshold > 1) {
        throw ArgumentError("Invalid local sound threshold");
    }
    m_threshold = threshold;
    // A new threshold ends adaptive mode; setAdaptive has to be called again to resume from the
    // new value.
    m_adaptiveThreshold.reset();
    restartQuietWindow();
}

bool BabyMonitorNoise::setAdaptive(bool on) {
    if (m_closed || !m_floor || !stillCurrent()) return false;
    m_adaptiveThreshold = on ? m_threshold : std::nullopt;
    restartQuietWindow();
    return true;
}

void BabyMonitorNoise::close() {
    m_closed = true;
    m_skipByte = false;
    m_pendingByte = -1;
    m_calibrating = false;
    m_calibrationSamples = 0;
    m_calibrationMax = 0;
    m_calibrationMin = 1;
    m_threshold.reset();
    m_adaptiveThreshold.reset();
    m_floor.reset();
    m_lastAlertAt.reset();
    restartFrame();
    restartQuietWindow();
}

}  // namespace ulvox
