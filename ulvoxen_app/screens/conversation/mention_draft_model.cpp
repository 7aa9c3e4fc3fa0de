/*
 * Wraps the draft so that each accepted change is signalled, while an equal value or a refused
 * choice stays silent.
 */
#include "ulvoxen_app/screens/conversation/mention_draft_model.h"

namespace ulvox {

QString MentionDraftModel::query() const {
    const auto found = m_draft.mentionQuery();
    return found ? found->query : QString();
}

void MentionDraftModel::store(ComposerValue value) {
    if (value == m_draft.value()) return;
    m_draft.setValue(std::move(value));
    Q_EMIT changed();
}

bool MentionDraftModel::choose(const MentionQuery& query, const std::string& nickname, const std::string& member,
                               GroupMentionDraft::Validity valid) {
    if (!m_draft.chooseMention(query, nickname, member, std::move(valid))) return false;
    Q_EMIT changed();
    // Sent after the draft holds the new text, so listeners to either signal read the same state.
    Q_EMIT textReplaced(m_draft.text(), m_draft.value().selectionExtent);
    return true;
}

}  // namespace ulvox
