// MentionDraftModel: a GroupMentionDraft for QML and the group host. The
// composer stores every edit through it; the host reads the current "@"
// query, chooses a member for it and takes the mentions when it sends.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/screens/conversation/group_mention_draft.h"

namespace ulvox {

class MentionDraftModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool hasQuery READ hasQuery NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
public:
    using QObject::QObject;

    GroupMentionDraft& draft() { return m_draft; }
    const GroupMentionDraft& draft() const { return m_draft; }
    QString text() const { return m_draft.text(); }
    bool hasQuery() const { return m_draft.mentionQuery().has_value(); }
    QString query() const;

    void store(ComposerValue value);
    // The host's choice for the query the list was built for.
    bool choose(const MentionQuery& query, const std::string& nickname, const std::string& member,
                GroupMentionDraft::Validity valid);

Q_SIGNALS:
    void changed();
    // The text changed by a choice: the field shows it with this cursor.
    void textReplaced(const QString& text, int cursor);

private:
    GroupMentionDraft m_draft;
};

}  // namespace ulvox
