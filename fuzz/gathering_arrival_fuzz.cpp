// Feeds arbitrary bytes, as an arriving device or an owner sends them over a
// gathering session, to the readers of arrival intents and admission
// challenges.
//
// Input: one mode byte (even: an intent, odd: a challenge), then the encoded
// object. Only the protocol's own errors may come out. What reads keeps the
// given bytes; an intent's reference is the digest of them and a challenge
// made for a read intent binds it.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/gathering_arrival_intent.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::GatheringAdmissionChallenge;
    using ulvox::GatheringArrivalIntent;
    if (size == 0) return 0;
    const ulvox::ByteView bytes(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        std::optional<GatheringArrivalIntent> intent;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] { intent.emplace(GatheringArrivalIntent::decode(bytes)); });
        if (!intent) return 0;
        ulvox::fuzz::require(intent->encoded() == ulvox::Bytes(bytes.begin(), bytes.end()));
        ulvox::fuzz::require(intent->reference().size() == 64);
        (void)intent->verifies(intent->arriving());
        const auto challenge = GatheringAdmissionChallenge::create(*intent, "ChallengeChallengeChall0", 1);
        ulvox::fuzz::require(challenge.binds(*intent));
        return 0;
    }
    std::optional<GatheringAdmissionChallenge> challenge;
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { challenge.emplace(GatheringAdmissionChallenge::decode(bytes)); });
    if (!challenge) return 0;
    ulvox::fuzz::require(challenge->encoded() == ulvox::Bytes(bytes.begin(), bytes.end()));
    ulvox::fuzz::require(challenge->epoch() >= 1);
    ulvox::PeerProfile nobody;
    ulvox::fuzz::require(!challenge->verifies(nobody, "", false));
    return 0;
}
