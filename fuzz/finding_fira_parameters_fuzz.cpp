// Feeds arbitrary bytes to both FiRa parameter readers, as the parameters of
// a uwbOffer or uwbAnswer control. Only the protocol's own errors may come
// out; an accepted offer or answer keeps its field rules and encodes to a
// list that reads back as itself.
#include <cstddef>
#include <cstdint>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/finding/finding_fira_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const ulvox::ByteView bytes(data, size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto offer = ulvox::FindingFiraOffer::decode(bytes);
        if (!offer) return;
        require(offer->peerAddress().size() == 2 || offer->peerAddress().size() == 8);
        require(offer->sessionKey().size() == ulvox::FindingFiraOffer::kSessionKeyBytes);
        require(offer->channel() >= 1 && offer->channel() <= ulvox::FindingFiraOffer::kMaxParameter);
        require(offer->preamble() >= 1 && offer->preamble() <= ulvox::FindingFiraOffer::kMaxParameter);
        require(ulvox::FindingFiraOffer::decode(offer->encode()) == *offer);
    });
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
        const auto answer = ulvox::FindingFiraAnswer::decode(bytes);
        if (!answer) return;
        require(answer->peerAddress().size() == 2 || answer->peerAddress().size() == 8);
        require(ulvox::FindingFiraAnswer::decode(answer->encode()) == *answer);
    });
    return 0;
}
