// SosSelection: the target choice the SOS dialog remembers, as the SOS
// sender stores it beside its pending work: the target keys in the user's
// order and whether everyone nearby is alerted too.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct SosSelection {
    static constexpr const char* kInvalid = "Invalid SOS selection";
    static constexpr const char* kInvalidNearby = "Invalid SOS public selection";
    static constexpr std::size_t kMaxKeys = 1000;
    static constexpr std::size_t kMaxKeyLength = 140;

    // At most 1000 keys of at most 140 UTF-16 code units each.
    std::vector<std::string> keys;
    bool nearby = false;

    // {"owner", "keys", "nearby"}.
    Value toJson(const std::string& owner) const;
    // The keys and flag of a record (its "owner" is the caller's to check):
    // FormatError "Invalid SOS selection" unless it is a map whose "keys" is a list
    // of at most 1000 texts of at most 140 code units; "Invalid SOS public
    // selection" for a present "nearby" that is no boolean.
    static SosSelection parse(const Value& value);

    bool operator==(const SosSelection&) const = default;
};

}  // namespace ulvox
