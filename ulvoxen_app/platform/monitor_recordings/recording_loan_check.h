// What the shell checks before it opens a recording file that the
// application lends it: the loan's four fields ("fileAccount",
// "fileBinding", "fileBudget", "fileLock") against the files themselves.
// The path must be <root>/UlvoxenRecordings/<fileAccount>/<fileId>/<file>,
// no link on the way below the root; the recording's ownership marker must
// name the same account, identifier and binding; "fileLock" must be an open
// descriptor of this process on <root>/.UlvoxenRecordings_<fileAccount>.lock
// (the lock the application holds while it owns the files); and the file
// must fit the budget. A path the application did not lend is never opened.
#pragma once

#include <cstdint>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct CheckedRecordingLoan {
    std::string path;
    std::int64_t bytes = 0;
};

// PlatformException "loan-refused" with the reason; `fileName` is the only
// file name the call may open ("audio.m4a" or "video.mp4").
CheckedRecordingLoan checkRecordingLoan(const ValueMap& arguments, const std::string& fileId,
                                        const std::string& fileName);

}  // namespace ulvox
