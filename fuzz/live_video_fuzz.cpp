// Feeds arbitrary bytes, as discovery and a LAN live-video link deliver
// them, to the readers of live video: the signed LAN notice and the signal.
//
// Input: the first byte picks the reader (even: notice text, checked against
// a fixed signer; odd: signal bytes). Only the protocol's own FormatError may
// come out of the signal reader; the notice reader never throws. What is read
// writes back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/media/live_video_signal.h"

namespace {

using ulvox::fuzz::fuzzIdentity;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

void readLiveVideoNotice(std::string_view text) {
    const auto notice = ulvox::LiveVideoLanNotice::read(text, fuzzIdentity(FuzzParty::alice).id());
    if (!notice) return;
    require(notice->text() == text);
    require(notice->port() >= 1);
    require(notice->bytes().size() <= ulvox::LiveVideoLanNotice::kMaxBytes);
}

void readLiveVideoSignal(ulvox::ByteView bytes) {
    try {
        const auto signal = ulvox::LiveVideoSignal::parse(bytes);
        const auto wire = signal.toWire();
        require(wire.size() == bytes.size() && std::equal(wire.begin(), wire.end(), bytes.begin()));
        require(signal.session() != signal.viewer());
        require(!signal.groupProof() || signal.method() == ulvox::LiveVideoMethod::watch);
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        readLiveVideoNotice(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    } else {
        readLiveVideoSignal(ulvox::ByteView(data + 1, size - 1));
    }
    return 0;
}
