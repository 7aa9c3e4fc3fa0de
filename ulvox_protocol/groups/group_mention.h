// Mentions in a group post: where an "@" label stands in the post text (in
// UTF-16 code units, on grapheme cluster boundaries) and whom it names. The
// reader checks the whole received list against the text and the group's
// members, all or nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/value.h"

namespace ulvox {

struct GroupMention {
    static constexpr std::size_t kMaxMentions = 16;

    std::int64_t start = 0;
    std::int64_t end = 0;
    // The mentioned member's commitment in the group.
    std::string member;

    // The nickname of a current, joined, unblocked member other than the
    // post's author, by member commitment; none for anyone else.
    using NicknameLookup = std::function<std::optional<std::string>(std::string_view member)>;

    // "@" and the nickname as sanitizeNickname cleans it (80 code units).
    static std::string label(std::string_view nickname);
    // [start, end, member].
    Value toWire() const;
    // The mentions of a received list, when every entry is sorted, falls on
    // cluster boundaries after white space (or at 0) and covers exactly the
    // label of a member the lookup knows; the empty list otherwise. Never
    // raises.
    static std::vector<GroupMention> read(const Value& value, std::string_view postText,
                                          const NicknameLookup& nickname);

    bool operator==(const GroupMention&) const = default;
};

}  // namespace ulvox
