// Feeds arbitrary client bytes to the LAN frame gate's unmasking reader,
// whole and in chunks of a size the input picks, with a check that refuses
// a frame the input picks. Both ways must hand the server the same bytes,
// and those must be what a byte-at-a-time reading of the frames makes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "ulvox_transport/lan/lan_frame_unmasker.h"

namespace {

// The frames read one byte at a time, up to the refused one.
std::vector<char> reference(std::span<const char> in, std::size_t headSize, std::size_t refuseAt) {
    std::vector<char> out;
    std::size_t at = std::min(headSize, in.size());
    out.insert(out.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(at));
    std::size_t frames = 0;
    while (at + 2 <= in.size()) {
        const auto first = static_cast<std::uint8_t>(in[at]);
        const auto second = static_cast<std::uint8_t>(in[at + 1]);
        const std::size_t code = second & 0x7f;
        const std::size_t lengthBytes = code == 126 ? 2 : code == 127 ? 8 : 0;
        const bool masked = (second & 0x80) != 0;
        const std::size_t headEnd = at + 2 + lengthBytes + (masked ? 4 : 0);
        if (headEnd > in.size()) break;
        std::uint64_t length = code;
        if (lengthBytes > 0) {
            length = 0;
            for (std::size_t i = 0; i < lengthBytes; ++i) length = length << 8 | static_cast<std::uint8_t>(in[at + 2 + i]);
        }
        if (++frames == refuseAt) break;
        out.push_back(static_cast<char>(first));
        // An unmasked frame (which the gate's own check refuses) goes on as it came.
        out.push_back(static_cast<char>(masked ? second & 0x7f : second));
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at + 2),
                   in.begin() + static_cast<std::ptrdiff_t>(at + 2 + lengthBytes));
        const char* key = in.data() + at + 2 + lengthBytes;
        const std::size_t available = in.size() - headEnd;
        const auto taken = static_cast<std::size_t>(std::min<std::uint64_t>(length, available));
        for (std::size_t i = 0; i < taken; ++i) {
            const char byte = in[headEnd + i];
            out.push_back(masked ? static_cast<char>(byte ^ key[i % 4]) : byte);
        }
        at = headEnd + taken;
        if (taken < length) break;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t headSize = data[0] % 32;
    const std::size_t step = 1 + data[1] % 64;
    const std::size_t refuseAt = data[2] % 8 == 0 ? SIZE_MAX : data[2] % 8;
    const std::span<const char> in(reinterpret_cast<const char*>(data + 3), size - 3);

    const auto run = [&](std::size_t chunk) {
        ulvox::LanFrameUnmasker unmasker(headSize);
        std::size_t heads = 0;
        const ulvox::LanFrameUnmasker::HeadCheck check = [&](std::uint8_t, std::uint8_t, std::uint64_t) {
            return ++heads != refuseAt;
        };
        std::vector<char> out;
        for (std::size_t at = 0; at < in.size(); at += chunk) {
            (void)unmasker.take(in.subspan(at, std::min(chunk, in.size() - at)), check, out);
        }
        return out;
    };
    const auto whole = run(in.empty() ? 1 : in.size());
    if (run(step) != whole) std::abort();
    if (whole.size() > in.size()) std::abort();
    if (whole != reference(in, headSize, refuseAt)) std::abort();
    return 0;
}
