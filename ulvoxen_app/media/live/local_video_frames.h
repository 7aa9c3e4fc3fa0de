// The decoded frames of a received video track, as the platform adapter
// hands them to whatever shows them: RGBA rows without padding, delivered on
// the application's event loop. A listener hears frames while the handle it
// was given lives.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ulvoxen_app/media/live/native_peer_connection.h"

namespace ulvox {

struct LocalVideoFrame {
    int width = 0;
    int height = 0;
    // width * height * 4 bytes.
    std::shared_ptr<const std::vector<std::uint8_t>> rgba;
};

// A frame copied out of a decoder's buffer of `size` bytes; none when the
// buffer holds less than width * height * 4 bytes or a size is not positive.
inline std::optional<LocalVideoFrame> localVideoFrameFrom(const std::uint8_t* data, std::size_t size, int width,
                                                          int height) {
    if (!data || width <= 0 || height <= 0) return std::nullopt;
    const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    if (size < bytes) return std::nullopt;
    return LocalVideoFrame{width, height, std::make_shared<const std::vector<std::uint8_t>>(data, data + bytes)};
}

class LocalVideoFrames : public NativeTrackSource {
public:
    using Listener = std::function<void(const LocalVideoFrame&)>;
    virtual std::shared_ptr<void> listen(Listener listener) = 0;
};

// The adapter's side: it delivers each frame to the listeners of the moment.
class LocalVideoFrameRelay final : public LocalVideoFrames {
public:
    std::shared_ptr<void> listen(Listener listener) override {
        auto held = std::make_shared<Listener>(std::move(listener));
        m_listeners.push_back(held);
        return held;
    }
    void deliver(const LocalVideoFrame& frame) {
        std::erase_if(m_listeners, [](const std::weak_ptr<Listener>& weak) { return weak.expired(); });
        const auto listeners = m_listeners;
        for (const auto& weak : listeners) {
            if (const auto listener = weak.lock()) (*listener)(frame);
        }
        ++m_delivered;
    }
    std::int64_t delivered() const { return m_delivered; }

private:
    std::vector<std::weak_ptr<Listener>> m_listeners;
    std::int64_t m_delivered = 0;
};

}  // namespace ulvox
