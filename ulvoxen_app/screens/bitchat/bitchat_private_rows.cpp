/*
 * Turns stored message rows into what the private page shows: a status text, the list of actions
 * for a row, and a list model that QML reads. The two free functions depend on their arguments
 * alone. The model keeps its rows as maps in ascending sequence; update() merges a new list into
 * them and notifies the view step by step, while data() looks values up by role name.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_private_rows.h"

#include <QCoreApplication>

namespace ulvox {

QString bitchatPrivateStatus(const AppLocalizations& texts, std::int64_t state) {
    switch (state) {
    case 0:
        return texts.messagePendingLabel();
    case 1:
    case 5:
        return texts.messageSentLabel();
    case 2:
        return texts.messageDeliveredLabel();
    case 3:
        return texts.messageReadLabel();
    case 4:
        return texts.message_not_sent();
    default:
        return {};
    }
}

std::vector<BitchatPrivateAction> bitchatPrivateActions(const AppLocalizations& texts, const SqlRow& row,
                                                        const BitchatPrivateActionContext& context) {
    const std::int64_t kind = row.get("message_type").optionalInteger().value_or(0);
    const bool outgoing = row.get("outgoing").optionalInteger() == 1;
    // A row without a state gets -1, which matches none of the states that offer a retry.
    const std::int64_t state = row.get("state").optionalInteger().value_or(-1);
    std::vector<BitchatPrivateAction> out;
    if (kind == 0) {
        // The toolkit's own label.
        out.push_back({QStringLiteral("copy"), QCoreApplication::translate("QPlatformTheme", "Copy"),
                       QStringLiteral("content_copy")});
    }
    // State 5 shows the same label as state 1 but gets no retry, and neither do delivered or read
    // messages.
    if (outgoing && (state == 0 || state == 1 || state == 4) && context.acceptedConversation) {
        out.push_back({QStringLiteral("retry"), texts.retryMessageAction(), QStringLiteral("refresh")});
    }
    out.push_back({QStringLiteral("hide"), texts.momentHide(), QStringLiteral("visibility_off")});
    if (!outgoing) out.push_back({QStringLiteral("report"), texts.communityReport(), QStringLiteral("flag")});
    // Without a known Noise key neither unblock nor block is offered; with one, exactly one of the
    // two is.
    if (context.noiseKnown && context.blocked) {
        out.push_back({QStringLiteral("unblock"), texts.unblock(), QStringLiteral("person")});
    }
    if (context.noiseKnown && !context.blocked) {
        out.push_back({QStringLiteral("block"), texts.block_user(), QStringLiteral("block")});
    }
    return out;
}

BitchatPrivateRowsModel::BitchatPrivateRowsModel(QObject* parent) : QAbstractListModel(parent) {}

int BitchatPrivateRowsModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariantMap BitchatPrivateRowsModel::at(int index) const {
    if (index < 0 || static_cast<std::size_t>(index) >= m_rows.size()) return {};
    return m_rows[static_cast<std::size_t>(index)];
}

QHash<int, QByteArray> BitchatPrivateRowsModel::roleNames() const {
    return {{KeyRole, "key"},       {SequenceRole, "sequence"}, {OutgoingRole, "outgoing"}, {KindRole, "kind"},
            {StateRole, "state"},   {StatusRole, "status"},     {LinesRole, "lines"},       {LabelRole, "label"}};
}

QVariant BitchatPrivateRowsModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= count()) return {};
    // The role name doubles as the key into the card's map, so a name in roleNames() has to match
    // the key the maps are filled with; a mismatch yields an invalid QVariant.
    const QByteArray name = roleNames().value(role);
    if (name.isEmpty()) return {};
    return m_rows[static_cast<std::size_t>(index.row())].value(QString::fromLatin1(name));
}

// Held 1, 2, 4 and given 2, 3, 4: row 1 is removed, 2 is compared in place, 3 is inserted at index
// 1 and 4 is compared at index 2. Input out of ascending order breaks the walk, since `at` never
// moves back.
void BitchatPrivateRowsModel::update(const QVariantList& rows) {
    m_last = {};
    const int before = count();
    const auto sequenceOf = [](const QVariantMap& map) { return map.value(QStringLiteral("sequence")).toLongLong(); };
    // Both lists ascend by sequence: one merge walk.
    std::size_t at = 0;
    for (const QVariant& value : rows) {
        const QVariantMap next = value.toMap();
        const qint64 sequence = sequenceOf(next);
        // Rows before this one that are no longer listed go.
        std::size_t gone = at;
        while (gone < m_rows.size() && sequenceOf(m_rows[gone]) < sequence) ++gone;
        if (gone > at) {
            // Qt takes an inclusive last index, hence the minus one, and wants the begin call
            // before the vector changes and the end call after.
            beginRemoveRows({}, static_cast<int>(at), static_cast<int>(gone) - 1);
            m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(at),
                         m_rows.begin() + static_cast<std::ptrdiff_t>(gone));
            endRemoveRows();
            m_last.removed += static_cast<int>(gone - at);
        }
        if (at < m_rows.size() && sequenceOf(m_rows[at]) == sequence) {
            // The whole map is compared, so a difference in any of its values reports the card,
            // with no role list to narrow it.
            if (m_rows[at] != next) {
                m_rows[at] = next;
                const QModelIndex changed = index(static_cast<int>(at));
                Q_EMIT dataChanged(changed, changed);
                ++m_last.changed;
            }
        } else {
            beginInsertRows({}, static_cast<int>(at), static_cast<int>(at));
            m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(at), next);
            endInsertRows();
            ++m_last.inserted;
        }
        // Whether kept, changed or inserted, the row for this sequence now sits at `at`, so the
        // next one is looked for behind it.
        ++at;
    }
    // Held rows beyond the last listed sequence are still there; an empty input comes straight
    // here and clears the model.
    if (at < m_rows.size()) {
        beginRemoveRows({}, static_cast<int>(at), static_cast<int>(m_rows.size()) - 1);
        // Counted before the erase, because afterwards the size no longer tells how many went.
        m_last.removed += static_cast<int>(m_rows.size() - at);
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(at), m_rows.end());
        endRemoveRows();
    }
    // As many insertions as removals leave the count equal, and then no countChanged is sent
    // although rows moved.
    if (count() != before) Q_EMIT countChanged();
}

}  // namespace ulvox
