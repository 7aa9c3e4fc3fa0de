// GroupMentionDraft: the group composer's draft. Besides the text, the
// selection and the composing range it keeps the mentions chosen into the
// text (offsets in UTF-16 code units), moves them with every edit and drops
// one as soon as its label is touched, finds the "@" query the caret is in,
// and replaces a query with the chosen member's label. Also the avatars of
// the mention suggestions, which keep members of one nickname apart.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/conversation/composer_rules.h"

namespace ulvox {

struct MentionQuery {
    int caret = 0;
    int at = 0;
    QString query;
    bool operator==(const MentionQuery&) const = default;
};

class GroupMentionDraft {
public:
    using Validity = std::function<bool()>;
    struct Entry {
        Validity valid;
        GroupMention mention;
    };

    const ComposerValue& value() const { return m_value; }
    const QString& text() const { return m_value.text; }
    const std::vector<Entry>& mentions() const { return m_mentions; }

    // Stores a new value (typing, selection, clearing, a line break): the
    // mentions are first moved to the new text or dropped where it changed
    // their labels.
    void setValue(ComposerValue value);
    void setText(const QString& text);

    std::optional<MentionQuery> mentionQuery() const;
    // Replaces the query with "@" and the cleaned nickname (and a space at
    // the end of the text) and records the mention; false, with nothing
    // changed, for a stale query, an invalid member or 16 valid mentions.
    bool chooseMention(const MentionQuery& query, const std::string& nickname, const std::string& member,
                       Validity valid);
    // The valid mentions with offsets into the text as sent (leading white
    // space removed), by start.
    std::vector<GroupMention> mentionsInTrimmedText() const;

private:
    void adjustMentions(const QString& next);

    ComposerValue m_value;
    std::vector<Entry> m_mentions;
};

// One row's avatar in the suggestions: the avatar to draw and, when the
// nickname is shared, the symbol as its accessible label.
struct MentionCandidate {
    std::string member;
    std::string nickname;
    // The avatar of the member's profile announcement, if any.
    std::optional<ComposedProfileAvatar> avatar;
};
struct MentionAvatar {
    ComposedProfileAvatar avatar;
    std::string symbol;
    std::optional<std::string> accessibleLabel;
};
std::vector<MentionAvatar> mentionSuggestionAvatars(const std::vector<MentionCandidate>& candidates);

// The host's filter: the candidates whose cleaned, lower-cased nickname
// begins with the trimmed, lower-cased query, in order.
std::vector<MentionCandidate> matchingMentionCandidates(const std::vector<MentionCandidate>& candidates,
                                                        const QString& query);

}  // namespace ulvox
