/*
 * Reads endpoint names by cutting them at the first "@" and then splitting the front part at "|",
 * and derives temporary identifiers by hashing a seed. The readers work on views of the caller's
 * text and copy what they return, so results do not depend on the input staying alive. Numbers and
 * gender letters go through two local helpers that answer odd text with a value instead of an
 * exception.
 */
#include "ulvoxen_app/model/device_id_manager.h"

#include <limits>
#include <vector>

#include "ulvox_protocol/crypto.h"

namespace ulvox {

namespace {

// A decimal integer with an optional sign; nothing when the text is not one
// or does not fit.
std::optional<std::int64_t> deviceIdDecimal(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Refuses empty text and also a lone sign, which is empty once the sign has been removed.
    if (text.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (const char digit : text) {
        if (digit < '0' || digit > '9') return std::nullopt;
        const int next = digit - '0';
        // Tests before multiplying, because signed overflow is undefined. With 922337203685477580
        // read so far, a next digit 7 still fits and gives the largest value, while 8 is refused.
        // The sign is applied last, so the smallest 64-bit value is refused too.
        if (value > (std::numeric_limits<std::int64_t>::max() - next) / 10) return std::nullopt;
        value = value * 10 + next;
    }
    return negative ? -value : value;
}

Gender deviceIdGenderLetter(std::string_view letter) {
    if (letter == "M") return Gender::male;
    if (letter == "F") return Gender::female;
    if (letter == "O") return Gender::other;
    return Gender::unspecified;
}

}  // namespace

namespace DeviceIdManager {

bool isTemporary(std::string_view deviceId) { return deviceId.starts_with(kTemporaryPrefix); }

std::string generateTemporaryId(std::string_view seed) {
    static constexpr char kHexDigits[] = "0123456789abcdef";
    const Bytes digest = crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size()));
    std::string id(kTemporaryPrefix);
    // Three digest bytes give six digits, high half first: 0x4f becomes "4f". The same seed always
    // gives the same identifier.
    for (std::size_t index = 0; index < 3; ++index) {
        id.push_back(kHexDigits[digest[index] >> 4]);
        id.push_back(kHexDigits[digest[index] & 0x0f]);
    }
    return id;
}

std::string extractDisplayName(std::string_view endpointName) {
    const auto at = endpointName.find('@');
    return std::string(at == std::string_view::npos ? endpointName : endpointName.substr(0, at));
}

std::optional<std::string> extractDeviceIdFromName(std::string_view endpointName) {
    const auto at = endpointName.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    return std::string(endpointName.substr(at + 1));
}

EndpointDisplayName parseDisplayName(std::string_view endpointName) {
    // This string must outlive the views in parts, which point into it. "Ann|30|F@x" is cut to
    // "Ann|30|F" and gives "Ann", 30 and female.
    const std::string display = extractDisplayName(endpointName);
    // Only the first three parts matter; the rest is never split out.
    std::vector<std::string_view> parts;
    std::string_view rest(display);
    while (parts.size() < 3) {
        const auto bar = rest.find('|');
        if (bar == std::string_view::npos) {
            parts.push_back(rest);
            break;
        }
        parts.push_back(rest.substr(0, bar));
        rest.remove_prefix(bar + 1);
    }
    if (parts.size() < 3) return {std::string(endpointName), 0, Gender::other};
    return {std::string(parts[0]), deviceIdDecimal(parts[1]).value_or(0), deviceIdGenderLetter(parts[2])};
}

}  // namespace DeviceIdManager

}  // namespace ulvox
