// TranslationRequest: a private text's request for an offline translation
// pack (source and target language tags and the pack version), with its wire
// form, the list [source, target, version], which is also its stored form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct TranslationRequest {
    static constexpr std::int64_t kMaxVersion = 9'999'999'999;

    std::string source;
    std::string target;
    std::int64_t version = 0;

    // Tags differ, both are language tags, and the version is 1 to 9999999999.
    bool valid() const;
    Value toWire() const;
    // A request only for a list of exactly two texts and an integer that is valid.
    static std::optional<TranslationRequest> fromWire(const Value& value);
    // At most 11 characters of ^[a-z]{2,3}(-[A-Z][a-z]{3})?(-[A-Z]{2})?$.
    static bool isLanguageTag(std::string_view text);

    bool operator==(const TranslationRequest&) const = default;
};

}  // namespace ulvox

// Over the same three fields as equality, so requests serve as map keys and
// set members.
template <>
struct std::hash<ulvox::TranslationRequest> {
    std::size_t operator()(const ulvox::TranslationRequest& request) const noexcept;
};
