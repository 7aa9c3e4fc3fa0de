/*
 * Computes a chosen sound sample by sample and packs it as a complete WAV image in memory. One
 * function returns raw doubles, keeping the noise state in locals for the length of the call; the
 * other writes the header, then limits, fades, scales and rounds those doubles. Header fields and
 * samples go through one little-endian writer, so the bytes do not depend on the machine's byte
 * order.
 */
#include "ulvoxen_app/monitor/baby_monitor_sound.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>


namespace ulvox {

namespace {

constexpr int kPinkRows = 8;
constexpr double kFadeSamples = 320;
// 75 beats a minute; the second, weaker beat 220 ms after the first.
constexpr std::size_t kBeatCycle = 12800;
constexpr double kBeatLength = 0.16;
constexpr double kSecondBeatDelay = 0.22;
constexpr double kSecondBeatLevel = 0.55;

void putText(std::vector<std::uint8_t>& out, const char* text) {
    for (; *text; ++text) out.push_back(static_cast<std::uint8_t>(*text));
}

// Lowest byte first: 16000 (0x3E80) over 4 bytes becomes 80 3E 00 00. `bytes` may be at most 4,
// since a shift by 32 or more is undefined here.
void putLittle(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// A 50 Hz tone under a 160 ms sine-squared swell.
double beat(double x) {
    if (x <= 0 || x >= kBeatLength) return 0;
    const double swell = std::sin(std::numbers::pi * x / kBeatLength);
    return std::sin(100 * std::numbers::pi * x) * swell * swell;
}

}  // namespace

std::vector<double> babyMonitorSoundValues(BabyMonitorCalmingSound sound) {
    BabyMonitorSoundRandom random(static_cast<std::uint64_t>(sound) + 1);
    // Every sound draws the pink rows first, so each generator's sequence
    // starts at the same place whatever the sound.
    std::array<double, kPinkRows> rows{};
    double rowSum = 0;
    for (auto& row : rows) {
        row = random.white();
        rowSum += row;
    }
    std::vector<double> values(kBabyMonitorSoundSamples);
    double previous = 0;
    for (std::size_t i = 0; i < kBabyMonitorSoundSamples; ++i) {
        double v = 0;
        switch (sound) {
        case BabyMonitorCalmingSound::whiteNoise:
            v = random.white();
            break;
        case BabyMonitorCalmingSound::pinkNoise: {
            // Row k is redrawn every 2^(k+1) samples: i = 0 gives 1 and row 0, i = 7 gives 8 and
            // row 3. At i = 255 the count is 8, past the last row, so no row changes.
            const int k = std::countr_zero(static_cast<std::uint32_t>(i + 1));
            if (k < kPinkRows) {
                const double fresh = random.white();
                rowSum += fresh - rows[static_cast<std::size_t>(k)];
                rows[static_cast<std::size_t>(k)] = fresh;
            }
            // Nine values, each in [-1, 1), divided by nine stay in that range.
            v = (random.white() + rowSum) / (kPinkRows + 1);
            break;
        }
        case BabyMonitorCalmingSound::brownNoise:
            v = std::clamp(previous * 0.995 + random.white() * 0.06, -1.0, 1.0);
            previous = v;
            break;
        case BabyMonitorCalmingSound::heartbeat: {
            // 256000 samples hold exactly 20 cycles of 12800, so looping keeps the rhythm.
            const double t = static_cast<double>(i % kBeatCycle) / kBabyMonitorSoundRate;
            v = beat(t) + kSecondBeatLevel * beat(t - kSecondBeatDelay);
            break;
        }
        }
        values[i] = v;
    }
    return values;
}

std::vector<std::uint8_t> synthesizeBabyMonitorSound(BabyMonitorCalmingSound sound) {
    std::vector<std::uint8_t> out;
    out.reserve(kBabyMonitorSoundBytes);
    const auto dataBytes = static_cast<std::uint32_t>(2 * kBabyMonitorSoundSamples);
    putText(out, "RIFF");
    // The RIFF size leaves out the first 8 bytes: 512044 - 8 = 512036.
    putLittle(out, static_cast<std::uint32_t>(kBabyMonitorSoundBytes - 8), 4);
    putText(out, "WAVEfmt ");
    putLittle(out, 16, 4);
    putLittle(out, 1, 2);
    putLittle(out, 1, 2);
    putLittle(out, kBabyMonitorSoundRate, 4);
    putLittle(out, 2 * kBabyMonitorSoundRate, 4);
    putLittle(out, 2, 2);
    putLittle(out, 16, 2);
    putText(out, "data");
    putLittle(out, dataBytes, 4);
    const auto values = babyMonitorSoundValues(sound);
    const std::size_t last = kBabyMonitorSoundSamples - 1;
    for (std::size_t i = 0; i < kBabyMonitorSoundSamples; ++i) {
        // The distance to the nearer end sets the gain: 0 at the first and last sample, 0.5 at i =
        // 160, 1 from i = 320.
        const double fade = std::min(1.0, static_cast<double>(std::min(i, last - i)) / kFadeSamples);
        // std::round takes halves away from zero.
        const double scaled = std::round(std::clamp(values[i], -1.0, 1.0) * fade * kBabyMonitorSoundPeak);
        putLittle(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(scaled)), 2);
    }
    return out;
}

}  // namespace ulvox
