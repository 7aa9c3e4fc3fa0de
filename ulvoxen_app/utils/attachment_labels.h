// Byte counts written for people, in the catalogue's language: the one size
// formatter of file bubbles, consent dialogs, package and recording screens,
// and the notice that a file needs a fast link.
#pragma once

#include <cstdint>

#include <QString>

namespace ulvox {

class AppLocalizations;

// The largest file that travels over Bluetooth.
inline constexpr std::int64_t kBluetoothFileLimit = 262144;

// Bytes below 1 KiB (a negative count shows as 0), else KiB below 1 MiB,
// else MiB, with at most one fraction digit.
QString attachmentSizeLabel(std::int64_t bytes, const AppLocalizations& texts);

// The notice that a file is above the Bluetooth limit, with both sizes; the
// size is written in whole bytes when rounding would make it read as the
// limit.
QString attachmentFastLinkLabel(std::int64_t bytes, const AppLocalizations& texts);

}  // namespace ulvox
