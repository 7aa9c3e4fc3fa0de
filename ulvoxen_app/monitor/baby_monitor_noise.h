// BabyMonitorNoise: the monitor's noise detector for noise alerts. It
// measures the loudness (root mean square over 32768) of the microphone's
// 16 kHz mono 16-bit little-endian PCM in frames of 320 samples,
// calibrates the room's quiet level, and raises an alert when a frame is
// louder than the threshold, at most once every 5 seconds. In adaptive mode
// the threshold follows the room's quiet level downwards, never above the
// threshold set and never below the calibrated floor.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "ulvox_protocol/media/baby_monitor_link.h"

namespace ulvox {

class BabyMonitorNoise {
public:
    static constexpr int kFrameSamples = 320;
    static constexpr int kQuietWindowFrames = 250;
    static constexpr std::int64_t kMinCalibrationSamples = 2048;
    static constexpr std::chrono::seconds kAlertSpacing{5};

    struct Result {
        bool alert = false;
        // The loudest complete frame of the chunk.
        std::optional<double> level;
    };

    BabyMonitorNoise(BabyMonitorClock now, BabyMonitorCheck isCurrent);

    Result add(std::span<const std::uint8_t> bytes);
    // For chunks captured while the monitor itself plays sound.
    void discardPlaybackSamples(std::int64_t byteCount);

    void beginCalibration();
    bool finishCalibration();
    // ArgumentError "Invalid local sound threshold" unless a finite number
    // from the floor to 1, with a floor known and the detector current.
    void setThreshold(double threshold);
    bool setAdaptive(bool on);
    void close();

    bool closed() const { return m_closed; }
    bool calibrating() const { return m_calibrating; }
    std::int64_t calibrationSamples() const { return m_calibrationSamples; }
    double calibrationMax() const { return m_calibrationMax; }
    double calibrationMin() const { return m_calibrationMin; }
    std::optional<double> floor() const { return m_floor; }
    std::optional<double> threshold() const { return m_threshold; }
    std::optional<double> adaptiveThreshold() const { return m_adaptiveThreshold; }

private:
    bool stillCurrent();
    void restartFrame();
    void restartQuietWindow();
    void completeFrame(double loudness, Result& result);

    BabyMonitorClock m_now;
    BabyMonitorCheck m_isCurrent;
    int m_pendingByte = -1;
    bool m_skipByte = false;
    std::int64_t m_frameSum = 0;
    int m_frameCount = 0;
    bool m_calibrating = false;
    std::int64_t m_calibrationSamples = 0;
    double m_calibrationMax = 0;
    double m_calibrationMin = 1;
    std::optional<double> m_floor;
    std::optional<double> m_threshold;
    std::optional<double> m_adaptiveThreshold;
    int m_quietFrames = 0;
    double m_quietMax = 0;
    std::optional<std::chrono::microseconds> m_lastAlertAt;
    bool m_closed = false;
};

}  // namespace ulvox
