/*
 * Converts between length-prefixed text records and lists of key/value pairs. Reading throws on
 * broken framing or exceeded limits but passes over unusable or repeated entries, while writing
 * throws on any entry it cannot encode.
 */
#include "ulvox_protocol/dns_sd_text.h"

#include <algorithm>
#include <string>

#include "ulvox_protocol/errors.h"

namespace ulvox::dns_sd_text {

namespace {

// Keys of different lengths never match, and bytes outside A-Z must be identical.
bool sameKey(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        return lower(x) == lower(y);
    });
}

}  // namespace

LanAttributes read(ByteView record) {
    if (record.size() > kMaximumRecordBytes) throw FormatError(kInvalid);
    LanAttributes attributes;
    std::size_t at = 0;
    while (at < record.size()) {
        const std::size_t length = record[at++];
        // The length byte is already consumed, so at is at most record.size() and the subtraction
        // cannot wrap. A length of 3 with 2 bytes left throws.
        if (length > record.size() - at) throw FormatError(kInvalid);
        const std::string entry(reinterpret_cast<const char*>(record.data() + at), length);
        at += length;
        // An empty string stands for an empty record.
        if (entry.empty() || entry.front() == '=') continue;
        // Only the first "=" splits: "a=b=c" gives key "a" and value "b=c". Both "a" and "a=" give
        // an empty value, and write turns either into "a=".
        const auto equals = entry.find('=');
        std::string key = entry.substr(0, equals);
        std::string value = equals == std::string::npos ? std::string() : entry.substr(equals + 1);
        const bool seen = std::any_of(attributes.begin(), attributes.end(),
                                      [&key](const auto& attribute) { return sameKey(attribute.first, key); });
        if (seen) continue;
        // Checked after the duplicate test, so repeated keys do not count towards the limit.
        if (attributes.size() == kMaximumAttributes) throw FormatError(kInvalid);
        attributes.emplace_back(std::move(key), std::move(value));
    }
    return attributes;
}

Bytes write(const LanAttributes& attributes) {
    Bytes record;
    for (const auto& [key, value] : attributes) {
        if (key.empty() || key.find('=') != std::string::npos) throw ArgumentError(kInvalid);
        const std::string entry = key + "=" + value;
        // The length must fit one byte, as the cast below would turn 256 into 0. The "=" counts
        // too, so a 4-byte key leaves 250 bytes for its value.
        if (entry.size() > 255) throw ArgumentError(kInvalid);
        record.push_back(static_cast<std::uint8_t>(entry.size()));
        record.insert(record.end(), entry.begin(), entry.end());
    }
    if (record.size() > kMaximumRecordBytes) throw ArgumentError(kInvalid);
    return record;
}

}  // namespace ulvox::dns_sd_text
