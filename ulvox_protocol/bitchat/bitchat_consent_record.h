// The stored private-consent decision of one pair of local persona and
// Bitchat peer: one feature record whose data is the compact JSON object
// {"version":1,"account":...,"localNoise":...,"remoteNoise":...,"accepted":...}
// with exactly these members in this order.
//
// A record is read only for the pair it is expected to belong to: the stored
// text must be exactly what this pair's record writes, so a record of
// another account or key pair, with another version, extra members, other
// member order or other spacing is never interpreted.
#pragma once

#include <string>
#include <string_view>

namespace ulvox::bitchat {

// The namespace prefix of the consent records; the namespace is the prefix,
// the account, ":" and the local Noise fingerprint, and the record id the
// remote Noise fingerprint.
inline constexpr std::string_view kBitchatConsentNamespacePrefix = "bitchat_private_consent_v1:";

struct BitchatConsentPair {
    // 64 lower-case hexadecimal digits each.
    std::string account;
    std::string localNoise;
    std::string remoteNoise;

    bool operator==(const BitchatConsentPair&) const = default;
};

class BitchatConsentRecord {
public:
    static constexpr const char* kOversized = "Oversized Bitchat consent record";
    static constexpr const char* kUnavailable = "Unavailable Bitchat consent record";
    static constexpr const char* kUnknown = "Unknown Bitchat consent record";

    // The namespace and record id of the pair's record.
    static std::string nameSpace(const BitchatConsentPair& pair);
    static const std::string& recordId(const BitchatConsentPair& pair) { return pair.remoteNoise; }

    // The compact JSON text of the pair's record.
    static std::string encode(const BitchatConsentPair& pair, bool accepted);
    // The stored decision of the pair: true for accepted. FormatError
    // kOversized when the text is longer than the pair's longer encoding,
    // kUnavailable unless it is a JSON object with a boolean "accepted",
    // kUnknown unless it is exactly the pair's encoding of that boolean.
    static bool decode(const BitchatConsentPair& pair, std::string_view text);
};

}  // namespace ulvox::bitchat
