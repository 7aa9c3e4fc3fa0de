// The calming sounds a monitor plays next to the child. They are computed,
// not shipped: each one is 16 seconds of 16 kHz mono 16-bit PCM in a WAV
// file, faded in and out over 20 ms so that the looping player joins the
// end to the start without a click. The generator of each sound is seeded
// with the sound's index plus one, so one sound always gives the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "ulvox_protocol/media/baby_monitor_link.h"

namespace ulvox {

inline constexpr std::size_t kBabyMonitorSoundHeaderBytes = 44;
inline constexpr std::size_t kBabyMonitorSoundSamples = 256000;
inline constexpr std::size_t kBabyMonitorSoundBytes = kBabyMonitorSoundHeaderBytes + 2 * kBabyMonitorSoundSamples;
inline constexpr int kBabyMonitorSoundRate = 16000;
// A quarter of the 16-bit range: loud enough next to a cot, never harsh.
inline constexpr int kBabyMonitorSoundPeak = 8191;

// The generator behind the sounds: uniform numbers in [0, 1), the same
// sequence for the same seed on every machine (the 64-bit Mersenne twister
// is fully defined by the standard; its top 53 bits make the fraction).
class BabyMonitorSoundRandom {
public:
    explicit BabyMonitorSoundRandom(std::uint64_t seed) : m_engine(seed) {}
    double next() { return static_cast<double>(m_engine() >> 11) * 0x1.0p-53; }
    // 2r - 1, in [-1, 1).
    double white() { return 2 * next() - 1; }

private:
    std::mt19937_64 m_engine;
};

// The whole WAV file of a sound (kBabyMonitorSoundBytes). Pure and
// self-contained: callers run it off the event loop.
std::vector<std::uint8_t> synthesizeBabyMonitorSound(BabyMonitorCalmingSound sound);

// Every sample's value before the last limit, the fade and the scaling:
// exposed so that the range of each sound can be checked before rounding
// hides it.
std::vector<double> babyMonitorSoundValues(BabyMonitorCalmingSound sound);

}  // namespace ulvox
