/*
 * Wraps a decoded frame's pixels in a QImage without copying them, once the buffer is known to
 * hold width times height times 4 bytes.
 */
#include "ulvoxen_app/screens/live_video/live_video_picture.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ulvox {

namespace {
using FrameBytes = std::shared_ptr<const std::vector<std::uint8_t>>;
}  // namespace

QImage liveVideoPicture(const LocalVideoFrame& frame) {
    if (!frame.rgba || frame.width <= 0 || frame.height <= 0) return {};
    const std::size_t needed = static_cast<std::size_t>(frame.width) * static_cast<std::size_t>(frame.height) * 4;
    if (frame.rgba->size() < needed) return {};
    // This second owner holds the bytes; QImage runs the cleanup when its last copy goes.
    auto* kept = new FrameBytes(frame.rgba);
    return QImage((*kept)->data(), frame.width, frame.height, static_cast<qsizetype>(frame.width) * 4,
                  QImage::Format_RGBA8888, [](void* held) { delete static_cast<FrameBytes*>(held); }, kept);
}

}  // namespace ulvox
