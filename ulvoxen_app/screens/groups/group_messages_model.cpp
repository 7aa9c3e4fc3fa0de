/*
 * Keeps the rows of the message list, newest first, and turns each complete new list into the
 * smallest practical set of model signals, so a view keeps its delegates and position. An update
 * first tries updateShifted, which handles rows added or dropped at the ends, and otherwise falls
 * back to a general pass of removals, insertions and moves keyed by message id. Both paths replace
 * a row's content only when it compares unequal, and raise its revision then. Reads go through
 * data, which answers by role from the stored row.
 */
#include "ulvoxen_app/screens/groups/group_messages_model.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <QSet>

#include "ulvoxen_app/screens/groups/group_chat_rules.h"

namespace ulvox {

// Decides whether an update replaces a row and tells the view. A field left out here could change
// without the delegate ever hearing of it. The revision sits beside the row in Stored and takes no
// part, since it counts the differences found here.
bool GroupMessageRow::operator==(const GroupMessageRow& other) const {
    return id == other.id && record == other.record && mine == other.mine && text == other.text &&
           author == other.author && authorId == other.authorId && mentions == other.mentions &&
           quotable == other.quotable && hasQuote == other.hasQuote && quoteText == other.quoteText &&
           reactable == other.reactable && reactions == other.reactions && reaction == other.reaction &&
           reactionPending == other.reactionPending && hasPoll == other.hasPoll && poll == other.poll &&
           canClosePoll == other.canClosePoll && announcement == other.announcement &&
           translatable == other.translatable && translationSource == other.translationSource &&
           translation == other.translation && time == other.time &&
           bubble == other.bubble;
}

GroupMessagesModel::GroupMessagesModel(QObject* parent) : QAbstractListModel(parent) {}

int GroupMessagesModel::rowCount(const QModelIndex& parent) const {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant GroupMessagesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const Stored& stored = m_rows[static_cast<std::size_t>(index.row())];
    const GroupMessageRow& row = stored.row;
    switch (role) {
        case Qt::DisplayRole:
        case GroupMessageTextRole:
            return row.text;
        case GroupMessageIdRole:
            return row.id;
        case GroupMessageRecordRole:
            // Converted when a delegate asks, so only the rows near the
            // viewport pay for it.
            return row.record ? groupRecordToVariant(*row.record) : QVariantMap();
        case GroupMessageMineRole:
            return row.mine;
        case GroupMessageAuthorRole:
            return row.author;
        case GroupMessageAuthorIdRole:
            return row.authorId;
        case GroupMessageMentionsRole:
            return row.mentions;
        case GroupMessageQuotableRole:
            return row.quotable;
        case GroupMessageHasQuoteRole:
            return row.hasQuote;
        case GroupMessageQuoteTextRole:
            return row.quoteText;
        case GroupMessageReactableRole:
            return row.reactable;
        case GroupMessageReactionsRole:
            return row.reactions;
        case GroupMessageReactionRole:
            return row.reaction;
        case GroupMessageReactionPendingRole:
            return row.reactionPending;
        case GroupMessageHasPollRole:
            return row.hasPoll;
        case GroupMessagePollRole:
            // Passed as a plain QObject pointer, so a row without a poll yields a null object
            // rather than an invalid variant.
            return QVariant::fromValue<QObject*>(row.poll.data());
        case GroupMessageCanClosePollRole:
            return row.canClosePoll;
        case GroupMessageAnnouncementRole:
            return row.announcement;
        case GroupMessageTranslatableRole:
            return row.translatable;
        case GroupMessageTranslationSourceRole:
            return row.translationSource;
        case GroupMessageTimeRole:
            return row.time;
        case GroupMessageRevisionRole:
            return stored.revision;
        case GroupMessagePresentationRole:
            return row.bubble.toVariant();
        case GroupMessageTranslationSlotRole:
            return QVariant::fromValue<QObject*>(row.translation.data());
        default:
            return {};
    }
}

QHash<int, QByteArray> GroupMessagesModel::roleNames() const { return groupMessageRoleNames(); }

// Scans from the newest row and gives nullopt for an unknown id. The index holds only until the
// next update or clear, as rows shift.
std::optional<int> GroupMessagesModel::indexOf(const QString& id) const {
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].row.id == id) return static_cast<int>(i);
    }
    return std::nullopt;
}

// Returns false before anything is changed or moved out of `next`, so update can still use the
// whole list. After the checks pass it empties the rows it takes from `next`.
bool GroupMessagesModel::updateShifted(std::vector<GroupMessageRow>& next) {
    // The common change: rows new at the newest end, rows gone at the
    // oldest, the rest in place. Found without hashing every id.
    const int count = rowCount();
    const int target = static_cast<int>(next.size());
    if (count == 0 || target == 0) return false;
    const QString& first = m_rows.front().row.id;
    int added = 0;
    while (added < target && next[static_cast<std::size_t>(added)].id != first) ++added;
    // The newest shown row is gone from `next`, so there is no anchor to align the two lists on.
    if (added == target) return false;
    // Length of the overlap. Shown c, b, a and next d, c, b: added is 1, kept is min(3, 2) = 2, so
    // a is removed at row 2 and d inserted at row 0.
    const int kept = std::min(count, target - added);
    for (int i = 0; i < kept; ++i) {
        if (m_rows[static_cast<std::size_t>(i)].row.id != next[static_cast<std::size_t>(added + i)].id) return false;
    }
    // The rows outside the kept run (a few) must be unique in `next`; the
    // kept run is unique as the shown rows are.
    const auto unique = [&](int at) {
        const QString& id = next[static_cast<std::size_t>(at)].id;
        for (int j = 0; j < target; ++j) {
            if (j != at && next[static_cast<std::size_t>(j)].id == id) return false;
        }
        return true;
    };
    for (int i = 0; i < added; ++i) {
        if (!unique(i)) return false;
    }
    for (int i = added + kept; i < target; ++i) {
        if (!unique(i)) return false;
    }
    // When this runs, kept equals target - added, so the append at the end has nothing to do; rows
    // leave or join the oldest end, not both.
    if (kept < count) {
        beginRemoveRows({}, kept, count - 1);
        m_rows.erase(m_rows.begin() + kept, m_rows.end());
        endRemoveRows();
    }
    for (int i = 0; i < kept; ++i) {
        Stored& stored = m_rows[static_cast<std::size_t>(i)];
        // The new rows are not inserted yet, so shown row i still pairs with next row added + i.
        GroupMessageRow& wanted = next[static_cast<std::size_t>(added + i)];
        if (!(stored.row == wanted)) {
            stored.row = std::move(wanted);
            // Raised before the signal, so a delegate reading during dataChanged sees the new
            // number.
            ++stored.revision;
            const QModelIndex at = index(i);
            Q_EMIT dataChanged(at, at);
        }
    }
    if (added > 0) {
        beginInsertRows({}, 0, added - 1);
        std::vector<Stored> inserted;
        inserted.reserve(static_cast<std::size_t>(added));
        for (int i = 0; i < added; ++i) inserted.push_back({std::move(next[static_cast<std::size_t>(i)]), 0});
        m_rows.insert(m_rows.begin(), std::make_move_iterator(inserted.begin()), std::make_move_iterator(inserted.end()));
        endInsertRows();
    }
    if (target - added > kept) {
        // Older rows than any shown, below the oldest.
        const int from = rowCount();
        beginInsertRows({}, from, from + (target - added - kept) - 1);
        for (int i = added + kept; i < target; ++i) m_rows.push_back({std::move(next[static_cast<std::size_t>(i)]), 0});
        endInsertRows();
    }
    return true;
}

void GroupMessagesModel::update(std::vector<GroupMessageRow> next) {
    if (updateShifted(next)) return;
    // Ids are unique in the engine's records; a duplicate keeps its first row.
    QSet<QString> nextIds;
    nextIds.reserve(static_cast<qsizetype>(next.size()));
    // Duplicates must go first: the placing loop below relies on each id having exactly one
    // position.
    next.erase(std::remove_if(next.begin(), next.end(),
                              [&](const GroupMessageRow& row) {
                                  if (nextIds.contains(row.id)) return true;
                                  nextIds.insert(row.id);
                                  return false;
                              }),
               next.end());

    // Removals, from the end, one call per run of vanished rows.
    for (int i = rowCount() - 1; i >= 0;) {
        if (nextIds.contains(m_rows[static_cast<std::size_t>(i)].row.id)) {
            --i;
            continue;
        }
        // Shown a, b, c, d with next a, d: last is 2, the walk stops at 0, and rows 1 to 2 leave
        // in one call. Going from the end keeps the indexes still to be visited valid.
        const int last = i;
        while (i >= 0 && !nextIds.contains(m_rows[static_cast<std::size_t>(i)].row.id)) --i;
        const int first = i + 1;
        beginRemoveRows({}, first, last);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        endRemoveRows();
    }

    // Taken after the removals, so it holds just the shown ids that stay. Ids inserted below need
    // not be added, because each occurs once in `next` and is not looked up again.
    QSet<QString> present;
    present.reserve(rowCount());
    for (const Stored& stored : m_rows) present.insert(stored.row.id);

    const int target = static_cast<int>(next.size());
    int i = 0;
    // Before each pass, rows 0 to i - 1 already match `next` in id and content. Shown a, b, c with
    // next c, x, a, b: c moves to row 0, x is inserted at row 1, then a and b are found in place.
    while (i < target) {
        GroupMessageRow& wanted = next[static_cast<std::size_t>(i)];
        if (i < rowCount() && m_rows[static_cast<std::size_t>(i)].row.id == wanted.id) {
            Stored& stored = m_rows[static_cast<std::size_t>(i)];
            if (!(stored.row == wanted)) {
                stored.row = std::move(wanted);
                ++stored.revision;
                const QModelIndex at = index(i);
                Q_EMIT dataChanged(at, at);
            }
            ++i;
            continue;
        }
        if (!present.contains(wanted.id)) {
            // Extends over the following new ids too, so a run of them costs one insertion signal.
            int end = i;
            while (end < target && !present.contains(next[static_cast<std::size_t>(end)].id)) ++end;
            beginInsertRows({}, i, end - 1);
            std::vector<Stored> inserted;
            inserted.reserve(static_cast<std::size_t>(end - i));
            for (int k = i; k < end; ++k) inserted.push_back({std::move(next[static_cast<std::size_t>(k)]), 0});
            m_rows.insert(m_rows.begin() + i, std::make_move_iterator(inserted.begin()),
                          std::make_move_iterator(inserted.end()));
            endInsertRows();
            i = end;
            continue;
        }
        // Present further down: move it up to here, then compare it.
        int from = i + 1;
        while (from < rowCount() && m_rows[static_cast<std::size_t>(from)].row.id != wanted.id) ++from;
        if (from >= rowCount()) break;  // cannot happen with unique ids
        // Row i has already failed the match, so `from` is greater than i and the move is a real
        // one upwards; Qt rejects a move onto the same place. For an upward move the destination
        // is simply the row's final index.
        beginMoveRows({}, from, from, {}, i);
        // Rows i to from - 1 slide down by one and keep their order. The index i stays put, so the
        // next pass finds the ids equal and compares the content.
        std::rotate(m_rows.begin() + i, m_rows.begin() + from, m_rows.begin() + from + 1);
        endMoveRows();
    }
    if (rowCount() > target) {
        beginRemoveRows({}, target, rowCount() - 1);
        m_rows.erase(m_rows.begin() + target, m_rows.end());
        endRemoveRows();
    }
}

// A reset makes views drop all they hold for the rows, and rows added later start again at
// revision 0. An already empty model emits nothing.
void GroupMessagesModel::clear() {
    if (m_rows.empty()) return;
    beginResetModel();
    m_rows.clear();
    endResetModel();
}

}  // namespace ulvox
