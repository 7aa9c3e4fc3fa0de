/*
 * Flattens the candidates into variant maps that QML can read by key, and passes a tapped member
 * on as a signal. Each call replaces the whole list and announces it once, after the last row is
 * in.
 */
#include "ulvoxen_app/screens/conversation/mention_suggestions_model.h"

#include <QVariantMap>

namespace ulvox {

void MentionSuggestionsModel::setCandidates(std::vector<MentionCandidate> candidates,
                                            std::function<bool(const std::string&)> verified,
                                            AppLocalizations texts) {
    m_texts = std::move(texts);
    // Avatars are worked out for the whole list together and matched to the candidates by index,
    // so the order must not change in between.
    const auto avatars = mentionSuggestionAvatars(candidates);
    m_rows.clear();
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const auto& candidate = candidates[i];
        const auto& avatar = avatars[i];
        // An empty callback is allowed and marks nobody as verified.
        const bool isVerified = verified && verified(candidate.member);
        m_rows.push_back(QVariantMap{
            {QStringLiteral("member"), QString::fromStdString(candidate.member)},
            {QStringLiteral("nickname"), QString::fromStdString(candidate.nickname)},
            {QStringLiteral("symbol"), QString::fromStdString(avatar.symbol)},
            {QStringLiteral("colour"), static_cast<int>(avatar.avatar.color())},
            {QStringLiteral("avatarLabel"), QString::fromStdString(avatar.accessibleLabel.value_or(std::string()))},
            {QStringLiteral("verifiedText"), isVerified ? m_texts->groupMentionVerified() : QString()},
        });
    }
    Q_EMIT changed();
}

void MentionSuggestionsModel::choose(const QString& member) { Q_EMIT chosen(member); }

}  // namespace ulvox
