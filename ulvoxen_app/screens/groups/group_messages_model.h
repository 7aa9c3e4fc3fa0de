// GroupMessagesModel: the rows of the group conversation's message list,
// newest first (the list grows from the bottom). Each update is diffed by
// message id against the rows shown: vanished ids are removed, new ones
// inserted where they belong (a run of new ids is one insert), moved ones
// moved and changed ones reported with one dataChanged. It is reset only
// by clear(), when the screen closes.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/groups/group_bubble_presentation.h"
#include "ulvoxen_app/screens/groups/group_message_roles.h"

namespace ulvox {

// One row as the controller decided it; the roles of
// group_message_roles.h name its fields.
struct GroupMessageRow {
    QString id;
    // The stored record; a changed record is a new pointer.
    GroupEntryMap record;
    bool mine = false;
    QString text;
    QString author;
    QString authorId;
    QVariantList mentions;
    bool quotable = false;
    bool hasQuote = false;
    QString quoteText;
    bool reactable = false;
    QVariantList reactions;
    int reaction = -1;
    bool reactionPending = false;
    bool hasPoll = false;
    QPointer<QObject> poll;
    bool canClosePoll = false;
    bool announcement = false;
    bool translatable = false;
    QString translationSource;
    // The text's translation controller (MessageTranslationController),
    // owned by the conversation; null when the text gets no slot.
    QPointer<QObject> translation;
    qint64 time = 0;
    // Everything the bubble shows, worked out from the fields above.
    GroupBubblePresentation bubble;

    bool operator==(const GroupMessageRow& other) const;
};

class GroupMessagesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the group conversation's controller")
public:
    explicit GroupMessagesModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to `next` (newest first) by inserts, removals, moves
    // and dataChanged, never a reset.
    void update(std::vector<GroupMessageRow> next);
    void clear();

    const GroupMessageRow& rowAt(int index) const { return m_rows[static_cast<std::size_t>(index)].row; }
    std::optional<int> indexOf(const QString& id) const;

private:
    struct Stored {
        GroupMessageRow row;
        int revision = 0;
    };

    // The update when it only adds rows at the newest end and drops or adds
    // them at the oldest; false, with nothing changed, otherwise.
    bool updateShifted(std::vector<GroupMessageRow>& next);

    std::vector<Stored> m_rows;
};

}  // namespace ulvox
