// The players' clocks: how the audio and video players write a time in the
// catalogue locale's digits, and the audio player's derived display values.
#pragma once

#include <cstdint>
#include <string_view>

#include <QString>

namespace ulvox {

// Whole minutes (pattern "0"), ":", seconds (pattern "00").
QString audioPlayerTime(std::int64_t wholeSeconds, std::string_view localeName);
// H:MM:SS from an hour on, else M:SS; a negative duration reads 0:00.
QString videoPlayerTime(std::int64_t milliseconds, std::string_view localeName);

// What the audio player shows for its state.
struct AudioPlayerDisplay {
    std::int64_t maximumMs = 1;
    std::int64_t valueMs = 0;
    std::int64_t totalSeconds = 0;
    std::int64_t elapsedSeconds = 0;
    bool sliderEnabled = false;
};
// The duration's total is taken upwards (61.2 s reads 1:02), the elapsed
// time downwards (59.9 s reads 0:59); completed shows the total.
AudioPlayerDisplay audioPlayerDisplay(std::int64_t durationMs, std::int64_t positionMs, double dragMs,
                                      bool dragging, bool busy, bool completed);

}  // namespace ulvox
