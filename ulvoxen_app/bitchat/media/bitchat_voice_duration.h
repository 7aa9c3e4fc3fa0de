// The text of a voice note's duration on the Bitchat screens: whole minutes
// and seconds, each at least two digits in the locale's digits, inside
// first-strong and pop directional isolates so that it reads the same in
// right-to-left text.
#pragma once

#include <chrono>
#include <string_view>

#include <QString>

namespace ulvox::bitchat {

// Seconds rounded up; a duration that is not positive counts as zero.
QString formatBitchatVoiceDuration(std::chrono::microseconds duration, std::string_view localeName);

}  // namespace ulvox::bitchat
