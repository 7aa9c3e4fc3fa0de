// Feeds arbitrary bytes, as a member's transient group control carries
// them once opened, to the reader of group live-video invitations.
//
// Input: the invitation's bytes. Only the protocol's own FormatError may
// come out; what reads is within its size and writes back to exactly the
// input.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/live_video_signal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto invitation = ulvox::GroupLiveVideoInvitation::parse(ulvox::ByteView(data, size));
        const auto wire = invitation.toWire();
        ulvox::fuzz::require(wire.size() == size && std::equal(wire.begin(), wire.end(), data));
        ulvox::fuzz::require(size <= ulvox::GroupLiveVideoInvitation::kMaxBytes);
        ulvox::fuzz::require(invitation.alias().size() == 64);
        ulvox::fuzz::require(!invitation.destination() ||
                             invitation.destination()->size() <= ulvox::GroupLiveVideoInvitation::kMaxDestination);
    } catch (const ulvox::FormatError&) {
    }
    return 0;
}
