// The announced Nearby endpoint name.
#include "ulvox_protocol/nearby/nearby_discovery_name.h"

#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox {

namespace {

constexpr std::string_view kDiscoveryNameEllipsis = "\xE2\x80\xA6";

// Splits at each bar and keeps empty fields: "a||f" gives "a", "" and "f". Even empty text yields
// one field, so the caller may read fields[0] without a check.
std::vector<std::string_view> discoveryNameFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        if (bar == std::string_view::npos) {
            fields.push_back(text.substr(start));
            return fields;
        }
        fields.push_back(text.substr(start, bar - start));
        start = bar + 1;
    }
}

}  // namespace

std::string nearbyDiscoveryName(std::string_view announcedProfile, std::string_view discoveryId,
                                std::optional<std::int64_t> publicAge) {
    const auto fields = discoveryNameFields(announcedProfile);
    std::string suffix = "|";
    // The age comes only from the parameter; the second field of the announced profile is not
    // read. Below 18 the field stays empty, but its bar remains.
    if (publicAge && *publicAge >= 18) suffix += std::to_string(*publicAge);
    suffix += "|";
    if (fields.size() >= 3) suffix += fields[2];
    suffix += "@";
    suffix += discoveryId;
    // Leaves a budget of at least 4 bytes, so subtracting the 3-byte ellipsis below cannot go
    // under 1.
    if (suffix.size() > kNearbyDiscoveryNameLimit - 4) throw ArgumentError(kDiscoveryIdentifierTooLong);
    const std::size_t budget = kNearbyDiscoveryNameLimit - suffix.size();
    const std::string nickname = sanitizeNickname(fields[0], std::nullopt);
    if (nickname.size() <= budget) return nickname + suffix;
    // With the suffix "|25|f@abcd" of 10 bytes the budget is 121, so the shortened nickname gets
    // 118 bytes and the ellipsis the other 3.
    std::string cut = sanitizeNickname(fields[0], std::nullopt, static_cast<std::int64_t>(budget - kDiscoveryNameEllipsis.size()));
    while (!cut.empty() && (cut.back() == ' ' || cut.back() == '\t')) cut.pop_back();
    return cut + std::string(kDiscoveryNameEllipsis) + suffix;
}

}  // namespace ulvox
