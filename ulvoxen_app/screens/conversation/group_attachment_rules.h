// The group attachment tile's face: its one status line and whether the
// progress bar shows, from the attachment and the group media service's
// presentation of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ulvox {

// What the tile reads of the service's presentation.
struct GroupAttachmentPresentation {
    std::optional<std::string> filePath;
    std::int64_t bytesHeld = 0;
    bool stopped = false;
};

enum class GroupAttachmentStatus : std::uint8_t { unavailable, stopped, save, waiting, verifying };

struct GroupAttachmentFace {
    GroupAttachmentStatus status = GroupAttachmentStatus::waiting;
    bool showsProgress = false;
    double progress = 0;
};

GroupAttachmentFace groupAttachmentFace(std::int64_t fileSize,
                                        const std::optional<GroupAttachmentPresentation>& presentation, bool failed);

// A talkie clip gets the inline player only on the systems that play it
// from the attachment store (Android, iOS and macOS), never on Linux.
bool groupTileHasTalkiePlayer(bool talkie, bool filePathKnown, bool platformStore);

}  // namespace ulvox
