// The name of the attachment folder under the documents folder: the
// attachment directories create it, and the local reset erases it, so it
// lives with storage below both.
#pragma once

namespace ulvox {

inline constexpr const char* kAttachmentDirectoryName = "UlvoxenFiles";

}  // namespace ulvox
