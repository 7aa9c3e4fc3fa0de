// Feeds arbitrary JSON texts to the notice readers, as a neighbour's signed
// notice body would carry them. Nothing may escape the readers; an accepted
// envelope has exactly one shape, its content and withdrawal write back to
// what was read, and the content keeps the limits the reader promises.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/unicode_text.h"
#include "ulvox_transport/area/area_notice.h"

namespace {

void areaNoticeFuzzCheck(const ulvox::Value& value) {
    using ulvox::fuzz::require;
    if (const auto content = ulvox::AreaNoticeContent::tryParse(value)) {
        require(content->toWire() == value);
        require(!content->categoryCode || *content->categoryCode > 0);
        require(!ulvox::trimWhiteSpace(content->title).empty() && !ulvox::trimWhiteSpace(content->text).empty());
    }
    if (const auto withdrawal = ulvox::AreaNoticeWithdrawal::tryParse(value)) {
        require(withdrawal->toWire() == value);
        require(withdrawal->digest.size() == 64);
    }
    const auto* body = value.map();
    if (body == nullptr) return;
    const auto envelope = ulvox::AreaNoticeEnvelope::tryParse(*body);
    if (!envelope) return;
    require(envelope->content.has_value() != envelope->withdrawal.has_value());
    require(envelope->reference.has_value() == envelope->withdrawal.has_value());
    require(!envelope->reference || *envelope->reference != envelope->id);
    require(!envelope->content || envelope->content->lifetime == envelope->lifetime);
    require(body->get("lifetimeMs") == ulvox::Value(ulvox::noticeLifetimeMs(envelope->lifetime)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ulvox::fuzz::refuseOnlyWithOwnErrors([&] { areaNoticeFuzzCheck(ulvox::parseJson(text)); });
    return 0;
}
