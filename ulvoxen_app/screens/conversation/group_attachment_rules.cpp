/*
 * Derives an attachment tile's status and progress from its size, what is held and whether it
 * failed, without keeping state.
 */
#include "ulvoxen_app/screens/conversation/group_attachment_rules.h"

#include <algorithm>

namespace ulvox {

// The first match wins: failed, stopped, complete, waiting, verifying. Of 1000 bytes, 400 held is
// waiting at 0.4, and 1000 held without a file path is verifying at 1.0. A size of 0 with nothing
// held is waiting without progress.
GroupAttachmentFace groupAttachmentFace(std::int64_t fileSize,
                                        const std::optional<GroupAttachmentPresentation>& presentation, bool failed) {
    GroupAttachmentFace face;
    const std::int64_t held = presentation ? presentation->bytesHeld : 0;
    const bool stopped = presentation && presentation->stopped;
    const bool complete = presentation && presentation->filePath.has_value();
    if (failed) {
        face.status = GroupAttachmentStatus::unavailable;
    } else if (stopped) {
        face.status = GroupAttachmentStatus::stopped;
    } else if (complete) {
        face.status = GroupAttachmentStatus::save;
    } else if (!presentation || held < fileSize || held <= 0) {
        face.status = GroupAttachmentStatus::waiting;
    } else {
        face.status = GroupAttachmentStatus::verifying;
    }
    // The size test also keeps the division below from dividing by zero.
    face.showsProgress = !complete && !failed && !stopped && fileSize > 0;
    if (face.showsProgress) {
        face.progress = std::clamp(static_cast<double>(held) / static_cast<double>(fileSize), 0.0, 1.0);
    }
    return face;
}

bool groupTileHasTalkiePlayer(bool talkie, bool filePathKnown, bool platformStore) {
    // The systems that play a talkie clip inline; this build runs on Linux.
    constexpr bool kPlaysTalkieInline = false;
    // While the constant is false, the result is false whatever the arguments are.
    return kPlaysTalkieInline && talkie && filePathKnown && platformStore;
}

}  // namespace ulvox
