/*
 * Keeps the chosen mentions aligned with the composer text and serves the suggestions for an "@"
 * query. New text goes through setValue, which moves the stored offsets before it replaces the
 * text they refer to. mentionQuery reads the query at the caret, matchingMentionCandidates filters
 * by it, and chooseMention accepts it only if it is still the current one. m_value and m_mentions
 * must change together, since the offsets count into exactly that text.
 */
#include "ulvoxen_app/screens/conversation/group_mention_draft.h"

#include <algorithm>
#include <map>
#include <set>

namespace ulvox {
namespace {

QString qtext(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

void GroupMentionDraft::setValue(ComposerValue value) {
    adjustMentions(value.text);
    m_value = std::move(value);
}

void GroupMentionDraft::setText(const QString& text) {
    ComposerValue value;
    value.text = text;
    value.selectionBase = value.selectionExtent = static_cast<int>(text.size());
    setValue(std::move(value));
}

// Finds the changed span by stripping the common start and end of both texts. From "hi @Ann" to
// "oh hi @Ann" the prefix is 0 and the common end is the whole old text, so oldEnd is 0, newEnd is
// 3, and the mention at 3 to 7 moves to 6 to 10.
void GroupMentionDraft::adjustMentions(const QString& next) {
    const QString& old = m_value.text;
    if (next == old || m_mentions.empty()) return;
    const qsizetype shortest = std::min(old.size(), next.size());
    qsizetype prefix = 0;
    while (prefix < shortest && old[prefix] == next[prefix]) ++prefix;
    qsizetype oldEnd = old.size();
    qsizetype newEnd = next.size();
    while (oldEnd > prefix && newEnd > prefix && old[oldEnd - 1] == next[newEnd - 1]) {
        --oldEnd;
        --newEnd;
    }
    const std::int64_t shift = static_cast<std::int64_t>(newEnd) - static_cast<std::int64_t>(oldEnd);
    for (auto it = m_mentions.end(); it != m_mentions.begin();) {
        --it;
        GroupMention& mention = it->mention;
        if (mention.end <= prefix) continue;
        if (mention.start >= oldEnd) {
            mention.start += shift;
            mention.end += shift;
            continue;
        }
        // erase returns the position behind the removed entry, and the next step back lands on the
        // one before it, so none is skipped.
        it = m_mentions.erase(it);
    }
}

std::optional<MentionQuery> GroupMentionDraft::mentionQuery() const {
    const QString& text = m_value.text;
    const int caret = m_value.selectionExtent;
    // A caret at 0 has nothing before it, and lastIndexOf with -1 would search from the end of the
    // text.
    if (caret <= 0 || caret > text.size() || !m_value.collapsed()) return std::nullopt;
    if (m_value.composing()) return std::nullopt;
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'), caret - 1);
    if (at < 0) return std::nullopt;
    if (at > 0 && !text[at - 1].isSpace()) return std::nullopt;
    for (const Entry& entry : m_mentions) {
        // The caret stands in or behind a label already chosen, whose "@" is not a new query.
        if (entry.mention.start == at) return std::nullopt;
    }
    // In "hi @an" with the caret at 6, at is 3 and the query is the 2 characters "an". Spaces may
    // be part of it, line breaks may not.
    QString query = text.mid(at + 1, caret - at - 1);
    if (query.contains(QLatin1Char('\n')) || query.contains(QLatin1Char('\r'))) return std::nullopt;
    return MentionQuery{caret, static_cast<int>(at), std::move(query)};
}

bool GroupMentionDraft::chooseMention(const MentionQuery& query, const std::string& nickname,
                                      const std::string& member, Validity valid) {
    const auto current = mentionQuery();
    if (!current || !(*current == query)) return false;
    if (!valid || !valid()) return false;
    // Dropped before counting, so that lapsed entries take no place under the limit.
    std::erase_if(m_mentions, [](const Entry& entry) { return !entry.valid || !entry.valid(); });
    if (m_mentions.size() >= GroupMention::kMaxMentions) return false;
    const QString label = qtext(GroupMention::label(nickname));
    const QString& old = m_value.text;
    const bool atEnd = query.caret == old.size();
    const QString inserted = atEnd ? label + QLatin1Char(' ') : label;
    const QString next = old.left(query.at) + inserted + old.mid(query.caret);
    int caret = query.at + static_cast<int>(label.size());
    // For "hi @an" and the label "@Ann", next is "hi @Ann " and the caret goes to 3 + 4 + 1 = 8.
    // Inside the text no space is inserted, but one already behind the query is stepped over.
    if (atEnd || (query.caret < old.size() && old[query.caret] == QLatin1Char(' '))) ++caret;
    adjustMentions(next);
    m_mentions.push_back(
        Entry{std::move(valid), GroupMention{query.at, query.at + static_cast<std::int64_t>(label.size()), member}});
    ComposerValue value;
    value.text = next;
    value.selectionBase = value.selectionExtent = caret;
    // Stored directly: setValue would compare the old text with next a second time and move the
    // entries twice.
    m_value = std::move(value);
    return true;
}

std::vector<GroupMention> GroupMentionDraft::mentionsInTrimmedText() const {
    const QString& text = m_value.text;
    qsizetype lead = 0;
    while (lead < text.size() && text[lead].isSpace()) ++lead;
    std::vector<GroupMention> result;
    for (const Entry& entry : m_mentions) {
        if (!entry.valid || !entry.valid()) continue;
        GroupMention copy = entry.mention;
        copy.start -= lead;
        copy.end -= lead;
        result.push_back(std::move(copy));
    }
    // Entries stand in the order they were chosen, which need not be their order in the text.
    std::stable_sort(result.begin(), result.end(),
                     [](const GroupMention& a, const GroupMention& b) { return a.start < b.start; });
    return result;
}

// Gives rows that share a nickname different symbols while letters last. The first pass counts
// each nickname and collects its rows' own symbols; the second hands out letters. With own symbols
// A, A and B, the first row keeps A, the second skips A as shown and B as another row's own and
// gets C on teal, and the third keeps B.
std::vector<MentionAvatar> mentionSuggestionAvatars(const std::vector<MentionCandidate>& candidates) {
    static constexpr ProfileAvatarColor kColors[] = {ProfileAvatarColor::blue, ProfileAvatarColor::teal,
                                                     ProfileAvatarColor::green, ProfileAvatarColor::violet,
                                                     ProfileAvatarColor::grey};
    auto keyOf = [](const MentionCandidate& candidate) {
        return qtext(sanitizeNickname(candidate.nickname)).toLower().toStdString();
    };
    auto avatarOf = [](const MentionCandidate& candidate) {
        return candidate.avatar ? *candidate.avatar : ComposedProfileAvatar::defaultAvatar();
    };
    auto naturalSymbol = [&](const MentionCandidate& candidate) {
        const ComposedProfileAvatar avatar = avatarOf(candidate);
        if (auto symbol = cleanSymbol(avatar.symbol() ? std::optional<std::string_view>(*avatar.symbol())
                                                      : std::nullopt)) {
            return *symbol;
        }
        if (auto symbol = cleanSymbol(std::string_view(candidate.nickname))) return *symbol;
        return std::string("?");
    };
    std::map<std::string, int> counts;
    std::map<std::string, std::set<std::string>> naturals;
    for (const auto& candidate : candidates) {
        const std::string key = keyOf(candidate);
        ++counts[key];
        naturals[key].insert(naturalSymbol(candidate));
    }
    std::map<std::string, std::set<std::string>> shown;
    std::vector<MentionAvatar> result;
    for (const auto& candidate : candidates) {
        const std::string key = keyOf(candidate);
        std::set<std::string>& keyShown = shown[key];
        MentionAvatar row{avatarOf(candidate), naturalSymbol(candidate), std::nullopt};
        if (keyShown.count(row.symbol) != 0) {
            const std::string letters = "ABCDEFGHIJKLMNOP";
            std::optional<std::string> chosen;
            for (const char letter : letters) {
                const std::string symbol(1, letter);
                if (keyShown.count(symbol) == 0 && naturals[key].count(symbol) == 0) {
                    chosen = symbol;
                    break;
                }
            }
            // With all sixteen letters taken the row keeps its own avatar:
            // the nickname still shows and the list stays usable.
            if (chosen) {
                row.avatar = ComposedProfileAvatar(kColors[keyShown.size() % 5], *chosen);
                row.symbol = *chosen;
            }
        }
        keyShown.insert(row.symbol);
        // Counted over the whole list, so the first of several equal names gets a label too,
        // although its avatar was not changed.
        if (counts[key] > 1) row.accessibleLabel = row.symbol;
        result.push_back(std::move(row));
    }
    return result;
}

std::vector<MentionCandidate> matchingMentionCandidates(const std::vector<MentionCandidate>& candidates,
                                                        const QString& query) {
    // An empty query matches every candidate, so a bare "@" lists them all.
    const QString wanted = query.trimmed().toLower();
    std::vector<MentionCandidate> result;
    for (const auto& candidate : candidates) {
        if (qtext(sanitizeNickname(candidate.nickname)).toLower().startsWith(wanted)) result.push_back(candidate);
    }
    return result;
}

}  // namespace ulvox
