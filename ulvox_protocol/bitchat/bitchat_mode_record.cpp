/*
 * Writes and reads the JSON text of one account's Bitchat choice. Decoding is strict: it returns a
 * complete record or throws, and never fills in a default for a missing flag. The owner is written
 * into the text and compared on reading, so a record stored for another account is refused.
 */
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/social_profile.h"

namespace ulvox::bitchat {
namespace {

constexpr std::size_t kRecordCharacters = 65536;
constexpr const char* kUnavailable = "Unavailable local Bitchat choice";

// Characters as the stored text counts them: UTF-16 code units.
std::size_t characters(std::string_view text) { return isValidUtf8(text) ? utf16Length(text) : text.size(); }

}  // namespace

bool isValidBitchatNickname(std::string_view nickname) {
    // The limit counts bytes: twelve two-byte letters fit in 25, thirteen do not.
    if (nickname.empty() || nickname.size() > kBitchatNicknameBytes || !isValidUtf8(nickname)) return false;
    // The sanitiser serves as a test here: a name it would alter is refused, not corrected.
    return sanitizeNickname(nickname) == nickname;
}

bool isBitchatModeOwner(std::string_view owner) {
    return owner.size() == 64 &&
           std::all_of(owner.begin(), owner.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string BitchatModeRecord::encode(std::string_view owner) const {
    // ordered_json keeps insertion order, where plain nlohmann::json would sort the keys.
    nlohmann::ordered_json json;
    json["version"] = 1;
    json["owner"] = std::string(owner);
    json["enabled"] = enabled;
    json["informationSeen"] = informationSeen;
    // Written without a check, so the caller must set a valid nickname: decode refuses the whole
    // record over a bad one.
    if (nickname) json["nickname"] = *nickname;
    return json.dump();
}

BitchatModeRecord BitchatModeRecord::decode(std::string_view text, std::string_view owner) {
    // Measured before parsing, so an oversized text never reaches the parser.
    if (characters(text) > kRecordCharacters) throw FormatError("Oversized local Bitchat choice");
    nlohmann::ordered_json json;
    try {
        json = parseJsonTree(text);
    } catch (const FormatError&) {
        throw FormatError(kUnavailable);
    }
    if (!json.is_object()) throw FormatError(kUnavailable);
    const auto field = [&json](const char* key) -> const nlohmann::ordered_json* {
        const auto found = json.find(key);
        return found == json.end() ? nullptr : &*found;
    };
    const auto* version = field("version");
    const auto* storedOwner = field("owner");
    const auto* enabled = field("enabled");
    const auto* seen = field("informationSeen");
    const auto* nickname = field("nickname");
    // The order matters: each pointer and type test guards the read after it, as get_ref throws on
    // another type. Comparing as double accepts 1.0 as well as 1.
    if (!version || !version->is_number() || version->get<double>() != 1.0 || !storedOwner ||
        !storedOwner->is_string() || storedOwner->get_ref<const std::string&>() != owner || !enabled ||
        !enabled->is_boolean() || !seen || !seen->is_boolean()) {
        throw FormatError(kUnavailable);
    }
    BitchatModeRecord record;
    record.enabled = enabled->get<bool>();
    record.informationSeen = seen->get<bool>();
    // A null nickname counts as absent and leaves the field empty.
    if (nickname && !nickname->is_null()) {
        if (!nickname->is_string() || !isValidBitchatNickname(nickname->get_ref<const std::string&>())) {
            throw FormatError(kUnavailable);
        }
        record.nickname = nickname->get<std::string>();
    }
    return record;
}

}  // namespace ulvox::bitchat
