// The one inspection every AAC voice clip passes before it is used: an MP4
// file with a single, non-fragmented, self-contained track of mono AAC-LC at
// 16000 or 44100 Hz, every sample inside the one media data box, within the
// size and duration budget of its purpose. It does not decode audio; it
// reports the rate, the frame count and the duration of the accepted bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// What one purpose accepts: a byte bound and either a duration or a sample
// budget per rate (the duration wins when both are set).
struct AacInspectionLimits {
    std::int64_t maximumBytes = 0;
    std::optional<std::chrono::microseconds> maximumDuration;
    std::function<std::int64_t(std::int64_t rate)> sampleBudget;

    // Talkie clips, group push-to-talk and public voice: 262144 bytes, 10564 ms.
    static const AacInspectionLimits& localClip();
    // Bitchat voice notes: 1048576 bytes, rate x 120 + 3136 samples.
    static const AacInspectionLimits& bitchatVoiceNote();
};

// What the limits allow at one sample rate.
struct AacRateBudget {
    std::int64_t sampleLimit = 0;
    std::int64_t frameLimit = 0;
    // The allowed time is allowance / allowanceScale seconds.
    std::int64_t allowance = 0;
    std::int64_t allowanceScale = 1;

    // FormatError "Invalid AAC sample budget" for a budget below one sample.
    static AacRateBudget forRate(const AacInspectionLimits& limits, std::int64_t rate);
    // duration / timescale seconds fit the allowance; the products are
    // taken in 128 bits, so no field of a clip can overflow them.
    bool permits(std::uint64_t duration, std::uint64_t timescale) const;
};

// One box of an MP4 file: its type and where its payload starts and ends.
struct AacBox {
    std::string type;
    std::size_t start = 0;
    std::size_t end = 0;

    std::size_t length() const { return end - start; }
};

// The two primitives every structural check goes through: each refuses with
// FormatError "Unsupported local AAC clip".
const AacBox& oneAacBox(const std::vector<AacBox>& boxes, std::string_view type);
void requireAac(bool condition);

class AacContainerInspection {
public:
    struct Result {
        std::int64_t rate = 0;
        std::int64_t frames = 0;
        std::chrono::microseconds duration{0};
    };

    // FormatError "AAC clip exceeds its original purpose budget" for an empty
    // clip or one above the byte bound, checked first; "Invalid AAC sample
    // budget"; and "Unsupported local AAC clip" for every other refusal.
    static AacContainerInspection inspect(ByteView bytes, const AacInspectionLimits& limits);

    std::int64_t sampleRate() const { return m_sampleRate; }
    std::int64_t frameCount() const { return m_frameCount; }
    std::chrono::microseconds duration() const { return m_duration; }
    // The inspected copy: later changes to the caller's buffer do not reach it.
    ByteView content() const { return m_bytes; }

private:
    AacContainerInspection(std::int64_t rate, std::int64_t frames, std::chrono::microseconds duration, Bytes bytes)
        : m_sampleRate(rate), m_frameCount(frames), m_duration(duration), m_bytes(std::move(bytes)) {}

    std::int64_t m_sampleRate = 0;
    std::int64_t m_frameCount = 0;
    std::chrono::microseconds m_duration{0};
    Bytes m_bytes;
};

// A voice clip that passed the inspection under the local clip limits: what
// talkie playback, group push-to-talk and public voice pass around.
class LocalAacClip {
public:
    // The inspection's errors, unchanged.
    static LocalAacClip inspect(ByteView bytes);

    ByteView bytes() const { return m_inspection.content(); }
    const AacContainerInspection& inspection() const { return m_inspection; }

private:
    explicit LocalAacClip(AacContainerInspection inspection) : m_inspection(std::move(inspection)) {}

    AacContainerInspection m_inspection;
};

}  // namespace ulvox
