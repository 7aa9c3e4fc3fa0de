/*
 * Writes and reads one pair's consent decision as JSON text. Reading leans on writing: decode
 * takes only the boolean from the stored text, encodes the pair again with it and demands
 * identical text, so any change to encode makes records stored earlier unreadable.
 */
#include "ulvox_protocol/bitchat/bitchat_consent_record.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox::bitchat {

std::string BitchatConsentRecord::nameSpace(const BitchatConsentPair& pair) {
    std::string text(kBitchatConsentNamespacePrefix);
    text += pair.account;
    text += ':';
    text += pair.localNoise;
    return text;
}

std::string BitchatConsentRecord::encode(const BitchatConsentPair& pair, bool accepted) {
    ValueMap record;
    record.set(Value("version"), Value(std::int64_t{1}));
    record.set(Value("account"), Value(pair.account));
    record.set(Value("localNoise"), Value(pair.localNoise));
    record.set(Value("remoteNoise"), Value(pair.remoteNoise));
    record.set(Value("accepted"), Value(accepted));
    return toJsonText(Value(std::move(record)));
}

bool BitchatConsentRecord::decode(const BitchatConsentPair& pair, std::string_view text) {
    // "false" is the longer of the two encodings; nothing longer is parsed.
    if (text.size() > encode(pair, false).size()) throw FormatError(kOversized);
    bool accepted = false;
    try {
        const auto tree = parseJsonTree(text);
        if (!tree.is_object()) throw FormatError(kUnavailable);
        const auto found = tree.find("accepted");
        if (found == tree.end() || !found->is_boolean()) throw FormatError(kUnavailable);
        accepted = found->get<bool>();
    } catch (const FormatError&) {
        // The parser's own FormatErrors and the two thrown above all leave with the same message.
        throw FormatError(kUnavailable);
    }
    // A text of just {"accepted":true} gets this far and fails here, as does a record naming
    // another account.
    if (encode(pair, accepted) != text) throw FormatError(kUnknown);
    return accepted;
}

}  // namespace ulvox::bitchat
