/*
 * Splits the rounded-up seconds into minutes and a remainder, pads both and writes them through
 * the locale's digit symbols between two isolate marks; minutes never carry into hours, so one
 * hour reads 60:00.
 */
#include "ulvoxen_app/bitchat/media/bitchat_voice_duration.h"

#include <cstdint>
#include <string>

#include "ulvoxen_app/l10n/number_format.h"

namespace ulvox::bitchat {
namespace {

std::string twoDigits(std::int64_t value) {
    std::string digits = std::to_string(value);
    if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
    return digits;
}

}  // namespace

QString formatBitchatVoiceDuration(std::chrono::microseconds duration, std::string_view localeName) {
    const std::int64_t micros = duration.count();
    // 59,000,001 microseconds become 60 seconds, shown as 01:00.
    const std::int64_t seconds = micros > 0 ? (micros + 999'999) / 1'000'000 : 0;
    const auto& symbols = NumberSymbols::forLocale(localeName);
    QString text;
    text.append(QChar(0x2068));
    appendLocaleDigits(text, symbols, twoDigits(seconds / 60));
    text.append(QLatin1Char(':'));
    appendLocaleDigits(text, symbols, twoDigits(seconds % 60));
    text.append(QChar(0x2069));
    return text;
}

}  // namespace ulvox::bitchat
