// MentionSuggestionsModel: the members offered for the current "@" query,
// in the host's order, each with the avatar that tells members of one
// nickname apart and whether the member is verified. A tap reports the
// member; the host chooses it for the query the list was built for.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/conversation/group_mention_draft.h"

namespace ulvox {

class MentionSuggestionsModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(QString listLabel READ listLabel NOTIFY changed)
public:
    using QObject::QObject;

    void setCandidates(std::vector<MentionCandidate> candidates, std::function<bool(const std::string&)> verified,
                       AppLocalizations texts);
    // [{member, nickname, symbol, colour (0 blue .. 4 grey), avatarLabel, verifiedText}]
    QVariantList rows() const { return m_rows; }
    QString listLabel() const { return m_texts ? m_texts->groupMentionPeople() : QString(); }

    Q_INVOKABLE void choose(const QString& member);

Q_SIGNALS:
    void changed();
    void chosen(const QString& member);

private:
    QVariantList m_rows;
    std::optional<AppLocalizations> m_texts;
};

}  // namespace ulvox
