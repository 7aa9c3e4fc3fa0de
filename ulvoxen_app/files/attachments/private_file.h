// createPrivateFile: a new, empty file only its owner may read or write,
// for content that must never be open to other users of the machine, not
// even for the moment between creating it and changing its mode.
#pragma once

#include <string>

#include <QCoroFwd>

namespace ulvox {

// Creates the file, which must not exist, write-only with mode 0600, then
// makes sure it is a regular file with exactly those permission bits.
// FileSystemError "Cannot create private file" when it exists or cannot be
// made, "Cannot prepare private file" when its mode cannot be set or
// confirmed, or closing it fails (the file then stays on disk).
QCoro::Task<void> createPrivateFile(std::string path);

}  // namespace ulvox
