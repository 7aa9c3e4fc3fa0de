// Byte counts written for people, in the catalogue's language: the one size
// formatter of file bubbles, consent dialogs, package and recording screens,
// the notice that a file needs a fast link and the one that it does not fit.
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

// The notice that a file does not fit in the free storage, with the bytes it
// needs and the bytes free; both are written in whole bytes when rounding
// would make them read alike.
QString attachmentSpaceLabel(std::int64_t neededBytes, std::int64_t freeBytes, const AppLocalizations& texts);

}  // namespace ulvox
