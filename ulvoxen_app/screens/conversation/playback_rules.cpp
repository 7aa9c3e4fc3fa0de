/*
 * Formats clock times from whole numbers and derives the slider and clock values of the audio
 * player. Negative times and durations are raised to zero before any division.
 */
#include "ulvoxen_app/screens/conversation/playback_rules.h"

#include <algorithm>
#include <string>

#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox {
namespace {

// The width is a minimum: 5 at width 2 gives 05, while 125 at width 1 stays whole. Callers pass no
// negative value, whose sign would upset the padding.
void appendPadded(QString& out, const NumberSymbols& symbols, std::int64_t value, std::size_t width) {
    std::string digits = std::to_string(value);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    appendLocaleDigits(out, symbols, digits);
}

}  // namespace

// Minutes do not roll over into hours: 3725 seconds reads 62:05.
QString audioPlayerTime(std::int64_t wholeSeconds, std::string_view localeName) {
    const auto& symbols = NumberSymbols::forLocale(localeName);
    const std::int64_t seconds = std::max<std::int64_t>(wholeSeconds, 0);
    QString out;
    appendPadded(out, symbols, seconds / 60, 1);
    out += QLatin1Char(':');
    appendPadded(out, symbols, seconds % 60, 2);
    return out;
}

QString videoPlayerTime(std::int64_t milliseconds, std::string_view localeName) {
    const auto& symbols = NumberSymbols::forLocale(localeName);
    const std::int64_t seconds = std::max<std::int64_t>(milliseconds, 0) / 1000;
    const std::int64_t hours = seconds / 3600;
    QString out;
    // From an hour on the minutes are padded too: 3,725,000 ms is 3725 s and reads 1:02:05.
    if (hours > 0) {
        appendPadded(out, symbols, hours, 1);
        out += QLatin1Char(':');
        appendPadded(out, symbols, seconds % 3600 / 60, 2);
    } else {
        appendPadded(out, symbols, seconds / 60, 1);
    }
    out += QLatin1Char(':');
    appendPadded(out, symbols, seconds % 60, 2);
    return out;
}

AudioPlayerDisplay audioPlayerDisplay(std::int64_t durationMs, std::int64_t positionMs, double dragMs,
                                      bool dragging, bool busy, bool completed) {
    AudioPlayerDisplay display;
    const std::int64_t duration = std::max<std::int64_t>(durationMs, 0);
    // At least 1, so the slider has a range even while the duration is unknown or zero.
    display.maximumMs = std::max<std::int64_t>(duration, 1);
    const double raw = dragging ? dragMs : static_cast<double>(positionMs);
    display.valueMs = std::clamp<std::int64_t>(static_cast<std::int64_t>(raw), 0, display.maximumMs);
    display.totalSeconds = (duration + 999) / 1000;
    // A finished 61.2 s clip shows 62 s on both sides instead of stopping at 61.
    display.elapsedSeconds = completed ? display.totalSeconds : display.valueMs / 1000;
    display.sliderEnabled = !busy && duration > 0;
    return display;
}

}  // namespace ulvox
