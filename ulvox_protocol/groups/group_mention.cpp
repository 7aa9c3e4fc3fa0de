/*
 * Checks a received mention list against the post it came with and writes single mentions back to
 * the wire. The post text is converted once to UTF-16, because offsets count UTF-16 units, and its
 * cluster boundaries are collected once. Each entry is then tested against both and against the
 * nickname lookup, and the first failing entry empties the whole result. A caller therefore cannot
 * tell a refused list from an empty one.
 */
#include "ulvox_protocol/groups/group_mention.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>
#include <set>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvox_protocol/unicode_text.h"

namespace ulvox {

namespace {

// 0 and the UTF-16 offset after each extended grapheme cluster. One
// iterator per thread: creating one loads the break rules.
std::optional<std::set<std::int32_t>> mentionClusterBoundaries(const icu::UnicodeString& text) {
    // If creation fails the pointer stays empty, so the next call on this thread tries again. The
    // iterator refers to the text it was last given, so setText has to come before each walk.
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !iterator) {
            iterator.reset();
            return std::nullopt;
        }
    }
    iterator->setText(text);
    std::set<std::int32_t> boundaries{0};
    for (std::int32_t at = iterator->first(); at != icu::BreakIterator::DONE; at = iterator->next()) {
        boundaries.insert(at);
    }
    return boundaries;
}

// The cast to 32 bits holds for a post because read first limits its text to INT32_MAX / 2 bytes.
icu::UnicodeString mentionUtf16(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

}  // namespace

std::string GroupMention::label(std::string_view nickname) { return "@" + sanitizeNickname(nickname); }

Value GroupMention::toWire() const { return Value(ValueList{Value(start), Value(end), Value(member)}); }

std::vector<GroupMention> GroupMention::read(const Value& value, std::string_view postText,
                                             const NicknameLookup& nickname) {
    const auto* list = value.list();
    if (list == nullptr || list->empty() || list->size() > kMaxMentions) return {};
    // A text that is not UTF-8 has no offsets a sender could have counted.
    if (!isValidUtf8(postText) || postText.size() > static_cast<std::size_t>(INT32_MAX / 2)) return {};
    const icu::UnicodeString text = mentionUtf16(postText);
    const auto boundaries = mentionClusterBoundaries(text);
    if (!boundaries) return {};
    std::vector<GroupMention> mentions;
    std::int64_t previousEnd = 0;
    for (const auto& entry : *list) {
        const auto* fields = entry.list();
        if (fields == nullptr || fields->size() != 3) return {};
        const auto* start = (*fields)[0].integer();
        const auto* end = (*fields)[1].integer();
        const auto* member = (*fields)[2].text();
        if (start == nullptr || end == nullptr || member == nullptr || !isValidUtf8(*member) ||
            utf16Length(*member) != 44) {
            return {};
        }
        // previousEnd starts at 0, so this also refuses a negative start. Together with the two
        // checks below it keeps both offsets within the text, which the casts to 32 bits and
        // charAt rely on.
        if (*start < previousEnd) return {};
        previousEnd = *end;
        if (*start >= *end) return {};
        if (*end > text.length()) return {};
        const auto from = static_cast<std::int32_t>(*start);
        const auto to = static_cast<std::int32_t>(*end);
        if (boundaries->count(from) == 0 || boundaries->count(to) == 0) return {};
        // In "hi @Ann" the label starts at 3 and unit 2 is a space, so it passes; in "mail@Ann"
        // unit 3 is "l" and the list is refused.
        if (from > 0 && !isWhiteSpace(static_cast<char32_t>(text.charAt(from - 1)))) return {};
        const auto name = nickname(*member);
        if (!name) return {};
        // The label is rebuilt from the nickname the lookup gives now, so a list written under
        // another nickname is dropped. For "Ann" in "hi @Ann" only [3, 7] matches.
        if (text.tempSubStringBetween(from, to) != mentionUtf16(label(*name))) return {};
        mentions.push_back(GroupMention{*start, *end, *member});
    }
    return mentions;
}

}  // namespace ulvox
