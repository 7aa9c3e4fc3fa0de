// Feeds a neighbour's controls, in order, to the pull of one clip, as the
// transfer hands them over: the input is a JSON list whose control maps are
// framed and read as a peer's application frames would be. Two entries are
// the harness's own, so that seeds stay readable: {"block": offset} stands
// for the true block of the fixed clip at that offset, and {"query": true}
// begins a new exchange. Only the protocol's own errors may come out, a pull
// never asks more than one window of at most 8 blocks, takes only blocks it
// asked for, and what it holds only grows.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/area/area_voice_pull.h"

namespace {

using ulvox::AreaVoiceAction;
using ulvox::AreaVoiceControl;
using ulvox::AreaVoiceDescriptor;
using ulvox::AreaVoicePull;
using ulvox::Bytes;
using ulvox::FileChunkInventory;
using ulvox::fuzz::require;

constexpr const char* kNonce = "nnnnnnnnnnnnnnnnnnnnnnnn";
constexpr const char* kPostId = "post_id-0123456789abcdef";
constexpr std::size_t kClipSize = 10000;
constexpr std::size_t kMaximumSteps = 64;

const Bytes& fixedClip() {
    static const Bytes clip = [] {
        Bytes bytes(kClipSize);
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + 1) & 0xff);
        return bytes;
    }();
    return clip;
}

struct Held {
    std::set<std::int64_t> offsets;
    FileChunkInventory inventory(const AreaVoiceDescriptor& descriptor) const {
        const std::vector<std::int64_t> list(offsets.begin(), offsets.end());
        return FileChunkInventory::fromOffsets(descriptor.fileHash(), list, descriptor.fileSize());
    }
};

void check(const AreaVoicePull& pull) {
    require(pull.requested().size() <= static_cast<std::size_t>(AreaVoicePull::kWindow));
    for (const auto offset : pull.receiving()) require(pull.requested().contains(offset));
}

void takeBlock(AreaVoicePull& pull, const AreaVoiceDescriptor& descriptor, Held& held,
               const AreaVoiceControl& control) {
    const bool asked = control.offset() && pull.requested().contains(*control.offset());
    const auto proof = pull.block("peer", control);
    if (!proof) return;
    require(asked);
    held.offsets.insert(proof->offset());
    require(pull.committed(*proof, held.inventory(descriptor)));
    (void)pull.nextRequest();
}

void run(const ulvox::Value& steps) {
    const auto* list = steps.list();
    if (!list) return;
    const Bytes& clip = fixedClip();
    const AreaVoiceDescriptor descriptor = AreaVoiceDescriptor::fromClip(clip);
    const ulvox::ProtocolTime now{std::chrono::hours(480000)};
    Held held;
    auto pull = AreaVoicePull::make(kPostId, descriptor, now + std::chrono::hours(1), held.inventory(descriptor),
                                    [now] { return now; }, [] { return true; });
    pull->query("peer", kNonce, held.inventory(descriptor));
    std::size_t before = 0;
    std::size_t count = 0;
    for (const auto& step : *list) {
        if (++count > kMaximumSteps) break;
        const auto* map = step.map();
        if (!map) continue;
        if (const auto* offset = map->find("block"); offset && offset->integer()) {
            const std::int64_t at = *offset->integer();
            if (at < 0 || at >= static_cast<std::int64_t>(clip.size())) continue;
            const auto end = std::min<std::int64_t>(static_cast<std::int64_t>(clip.size()), at + 6144);
            takeBlock(*pull, descriptor, held,
                      AreaVoiceControl(AreaVoiceAction::block, kNonce, kPostId, std::nullopt, at,
                                       Bytes(clip.begin() + at, clip.begin() + end)));
        } else if (map->find("query")) {
            pull->query("peer", kNonce, held.inventory(descriptor));
        } else {
            const auto frame = ulvox::BinaryCodec::frame(ulvox::BinaryFrameType::applicationFrame,
                                                         ulvox::BinaryCodec::encodeMap(*map));
            const auto control = AreaVoiceControl::decode(frame);
            if (!control) continue;
            if (control->action() == AreaVoiceAction::offer) {
                if (const auto request = pull->offer("peer", *control)) {
                    for (const auto asked : request->inventory()->heldOffsets()) {
                        require(!held.offsets.contains(asked));
                    }
                }
            } else if (control->action() == AreaVoiceAction::block) {
                takeBlock(*pull, descriptor, held, *control);
            }
        }
        check(*pull);
        require(held.offsets.size() >= before);
        before = held.offsets.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::refuseOnlyWithOwnErrors(
        [&] { run(ulvox::parseJson(std::string_view(reinterpret_cast<const char*>(data), size))); });
    return 0;
}
