// Marker exceptions of the file road that the stream and the attempt pass
// between them: a busy receiver, a large file still waiting for the
// receiver's consent, and a deferred reservation that expired. Their text is
// their type name.
// FIXME: these belong beside the other file markers in
// ulvox_protocol/errors.h; they stay here until the sending side adds them
// there, so that this change does not rebuild every library.
#pragma once

#include <exception>

namespace ulvox {

// The receiver of a private file is busy with other files; the sender tries
// again once the contact is available, without using up a retry.
class FileReceiverBusy : public std::exception {
public:
    const char* what() const noexcept override { return "FileReceiverBusy"; }
};

// The receiver of a file above 32 MiB has not accepted it yet.
class LargeFileConsentPending : public std::exception {
public:
    const char* what() const noexcept override { return "LargeFileConsentPending"; }
};

// The deferred reservation of a file offered to an absent contact expired
// before its parts went out.
class DeferredFileExpired : public std::exception {
public:
    const char* what() const noexcept override { return "DeferredFileExpired"; }
};

}  // namespace ulvox
