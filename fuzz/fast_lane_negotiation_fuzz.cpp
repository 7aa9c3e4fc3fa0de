// Feeds arbitrary values to the readers of the fast-lane negotiation that a
// peer sends inside its private session: the offer, the reply to an offer,
// the readiness and parameter notes and the cancel. The input is one
// canonical CBOR value, read by every reader. Only the protocol's own errors
// may come out; what reads writes back to what reads the same.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/tokens.h"

namespace {

using ulvox::Value;
using ulvox::fuzz::require;

template <typename Read>
auto negotiationReadOrNone(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

bool sameOffer(const ulvox::FastLaneOffer& a, const ulvox::FastLaneOffer& b) {
    return a.write() == b.write();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value value;
    try {
        value = ulvox::CanonicalCbor::decode(ulvox::ByteView(data, size));
    } catch (const ulvox::Error&) {
        return 0;
    }
    const ulvox::ValueMap* body = value.map();
    if (body == nullptr) return 0;
    if (const auto offer = negotiationReadOrNone([&] { return ulvox::FastLaneOffer::read(*body); })) {
        require(ulvox::isToken(offer->token));
        require(!offer->uniqueId.empty() && offer->uniqueId.size() <= ulvox::kFastLaneMaxUniqueIdLength);
        require(offer->fileSize >= 0 && offer->fileSize <= ulvox::kFastLaneMaxFileSize);
        require(ulvox::isLowerHexDigest(offer->fileHash));
        require(sameOffer(ulvox::FastLaneOffer::read(offer->write()), *offer));
    }
    if (const auto reply = negotiationReadOrNone([&] { return ulvox::FastLaneOfferReply::read(*body); })) {
        const auto again = ulvox::FastLaneOfferReply::read(reply->write());
        require(again.accepted == reply->accepted && again.discovery == reply->discovery);
    }
    if (const auto note = ulvox::FastLaneParametersNote::read(*body)) {
        const auto again = ulvox::FastLaneParametersNote::read(note->write());
        require(again && again->token == note->token);
        if (note->parameters && !note->parameters->empty()) require(again->parameters == note->parameters);
    }
    if (const auto cancel = ulvox::FastLaneCancelNote::read(*body)) {
        const auto again = ulvox::FastLaneCancelNote::read(cancel->write());
        require(again && again->token == cancel->token && again->reverseRole == cancel->reverseRole &&
                again->networkApprovalRequired == cancel->networkApprovalRequired &&
                again->deferred == cancel->deferred);
    }
    return 0;
}
