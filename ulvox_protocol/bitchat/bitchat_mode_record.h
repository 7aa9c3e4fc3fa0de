// The stored record of the Bitchat mode of one account: a JSON object text
// under the feature namespace "bitchat_mode_v1:" and the owner id, record
// "local", with the keys "version" (1), "owner", "enabled",
// "informationSeen" and, when one is chosen, "nickname", in that order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ulvox::bitchat {

inline constexpr const char* kBitchatModeNamespacePrefix = "bitchat_mode_v1:";
inline constexpr const char* kBitchatModeRecordId = "local";
inline constexpr std::size_t kBitchatNicknameBytes = 25;

// Not empty, unchanged by the nickname sanitiser (80 code units), at most
// 25 UTF-8 bytes.
bool isValidBitchatNickname(std::string_view nickname);

// 64 lower-case hexadecimal digits: the id of the device's mesh identity.
bool isBitchatModeOwner(std::string_view owner);

struct BitchatModeRecord {
    bool enabled = true;
    bool informationSeen = false;
    std::optional<std::string> nickname;

    bool operator==(const BitchatModeRecord&) const = default;

    // Compact JSON in the stored key order.
    std::string encode(std::string_view owner) const;
    // FormatError "Oversized local Bitchat choice" above 65536 characters,
    // "Unavailable local Bitchat choice" for anything but version 1 of this
    // owner with boolean flags and an absent, null or valid nickname.
    static BitchatModeRecord decode(std::string_view text, std::string_view owner);
};

}  // namespace ulvox::bitchat
