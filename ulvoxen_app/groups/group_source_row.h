// What the attachment source and the group media files read of a stored
// group post row before they trust it: the row of this device's own
// attachment as its blocks are served, and the row an earlier run of the
// same gesture left. The post's JSON (groupData) is read strictly; a row of
// any other shape answers "not bound", never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ulvox {

class GroupAttachment;

struct GroupSourceRow {
    std::optional<std::int64_t> sent;
    std::optional<std::string> fromDeviceId;
    std::optional<std::string> messageType;
    std::optional<std::string> filePath;
    std::optional<std::int64_t> fileSize;
    std::optional<std::string> fileHash;
    std::optional<std::string> groupData;
};

enum class GroupSourceRowCheck { bound, bindingChanged, descriptorChanged };

// The row must be this device's sent file post of the attachment's size and
// digest (else bindingChanged), its post the reference by the author with
// exactly this descriptor (else descriptorChanged).
GroupSourceRowCheck checkGroupSourceRow(const GroupSourceRow& row, std::string_view reference,
                                        std::string_view author, const GroupAttachment& attachment);

// Whether the row is the file post of the author whose post text is the
// trimmed text and whose attachment is a push-to-talk clip exactly when ptt.
bool isPostedGesture(const GroupSourceRow& row, std::string_view author, const std::string& text, bool ptt);

}  // namespace ulvox
