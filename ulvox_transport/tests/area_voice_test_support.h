// Clips, posts and links of the area voice tests: a clip of patterned bytes
// with its descriptor, a voice post that carries it, and in-memory links
// whose sends the test reads and whose attachment it can replace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_descriptor.h"

namespace ulvox::test {

inline constexpr std::int64_t kVoiceBlock = AreaVoiceDescriptor::kBlockSize;

// 24 base64url characters, distinct per index.
inline std::string voiceId(int index) {
    std::string id = "voice-post-id-0000000000";
    id[id.size() - 1] = static_cast<char>('a' + index % 26);
    id[id.size() - 2] = static_cast<char>('a' + index / 26 % 26);
    return id;
}

inline Bytes voiceClip(std::int64_t size, std::uint8_t seed = 1) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + seed) & 0xff);
    return bytes;
}

inline AreaPost voicePost(const std::string& id, ByteView clip, ProtocolTime deadline, const std::string& author = "author") {
    AreaPost post;
    post.id = id;
    post.author.id = author;
    post.author.name = "Ana";
    post.text = "listen";
    post.reach = AreaReach::close;
    post.voice = AreaVoiceDescriptor::fromClip(clip);
    post.receivedAt = deadline - std::chrono::hours(3);
    post.deadline = deadline;
    return post;
}

inline Bytes blockOf(ByteView clip, std::int64_t offset) {
    const std::int64_t end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()),
                                                    offset + AreaVoiceDescriptor::kBlockSize);
    return Bytes(clip.begin() + offset, clip.begin() + end);
}

// One link to a peer: it records every control handed to it, or hands it
// to a receiver; `retire` makes it stop being current.
struct FakeLink {
    std::string peer;
    std::shared_ptr<const void> route = std::make_shared<int>(0);
    bool highBandwidth = false;
    bool alive = true;
    std::vector<AreaVoiceControl> sent;
    std::function<void(const AreaVoiceControl&)> deliver;

    AreaVoiceLink link() {
        AreaVoiceLink out;
        out.peer = peer;
        out.route = route;
        out.highBandwidth = highBandwidth;
        out.current = [this] { return alive; };
        out.send = [this](AreaVoiceControl control) -> QCoro::Task<void> {
            if (!control.isCurrent()) co_return;
            sent.push_back(control);
            if (deliver) deliver(control);
        };
        return out;
    }
    // A new attachment of the same link.
    void reattach() { route = std::make_shared<int>(0); }
    std::size_t count(AreaVoiceAction action) const {
        std::size_t n = 0;
        for (const auto& control : sent) n += control.action() == action ? 1 : 0;
        return n;
    }
};

}  // namespace ulvox::test
