/*
 * Keeps an ordered vector of rows plus a separate set of expanded keys, and turns each change into
 * the narrowest model signal that describes it. A whole new list goes through update, a single row
 * whose content or rank changed goes through place, and a reworded time goes through retime. The
 * first two share sameContent to decide whether the view hears of a content change. Rows are
 * identified by their entry's key rather than by position, so expansion follows a row through
 * moves. Each structural edit of the vector sits between Qt's matching begin and end calls, which
 * keeps persistent indexes and delegates right.
 */
#include "ulvoxen_app/screens/people/conversation_list_model.h"

#include <algorithm>
#include <unordered_set>

namespace ulvox {

// Decides whether dataChanged is sent, so a new field that data() returns must be compared here
// too, or the view keeps showing its old value. The key is left out because callers compare rows
// already matched by key, and timeStaleAt because no role returns it.
bool ConversationRow::sameContent(const ConversationRow& other) const {
    return entry.name == other.entry.name && entry.activity == other.entry.activity && preview == other.preview &&
           timeText == other.timeText && statusText == other.statusText && unreadCount == other.unreadCount &&
           online == other.online && nearby == other.nearby && verified == other.verified && verifiedLabel == other.verifiedLabel && unreadLabel == other.unreadLabel &&
           gender == other.gender && ageText == other.ageText && menu == other.menu;
}

int ConversationListModel::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gets zero.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant ConversationListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_rows.size()) return {};
    const ConversationRow& row = m_rows[static_cast<std::size_t>(index.row())];
    switch (role) {
    case KeyRole:
        return QString::fromStdString(row.entry.key());
    case IdRole:
        return QString::fromStdString(row.entry.id());
    case IsGroupRole:
        return row.entry.group.has_value();
    case Qt::DisplayRole:
    case NameRole:
        return row.entry.name;
    case PreviewRole:
        return row.preview;
    case TimeTextRole:
        return row.timeText;
    case StatusTextRole:
        return row.statusText;
    case UnreadCountRole:
        return row.unreadCount;
    case OnlineRole:
        return row.online;
    case NearbyRole:
        return row.nearby;
    case ExpandedRole:
        // Read from the key set and not from the row, so replacing a row's content leaves its
        // expansion alone.
        return isExpanded(row.entry.key());
    case UnreadLabelRole:
        return row.unreadLabel;
    case GenderRole:
        return row.gender;
    case AgeTextRole:
        return row.ageText;
    case MenuRole:
        return row.menu;
    case VerifiedRole:
        return row.verified;
    case VerifiedLabelRole:
        return row.verifiedLabel;
    default:
        return {};
    }
}

QHash<int, QByteArray> ConversationListModel::roleNames() const {
    // Delegates bind to these names; a role that data() answers but that is absent here cannot be
    // reached by name from QML.
    return {{KeyRole, "key"},
            {IdRole, "id"},
            {IsGroupRole, "isGroup"},
            {NameRole, "name"},
            {PreviewRole, "preview"},
            {TimeTextRole, "timeText"},
            {StatusTextRole, "statusText"},
            {UnreadCountRole, "unreadCount"},
            {OnlineRole, "online"},
            {NearbyRole, "nearby"},
            {ExpandedRole, "expanded"},
            {UnreadLabelRole, "unreadLabel"},
            {GenderRole, "gender"},
            {AgeTextRole, "ageText"},
            {MenuRole, "menu"},
            {VerifiedRole, "verified"},
            {VerifiedLabelRole, "verifiedLabel"}};
}

std::optional<std::size_t> ConversationListModel::indexOf(const std::string& key) const {
    for (std::size_t row = 0; row < m_rows.size(); ++row) {
        if (m_rows[row].entry.key() == key) return row;
    }
    return std::nullopt;
}

void ConversationListModel::update(std::vector<ConversationRow> rows) {
    std::unordered_set<std::string> wanted;
    wanted.reserve(rows.size());
    for (const auto& row : rows) wanted.insert(row.entry.key());

    // Removals first, from the end, so the indexes still to visit hold.
    for (std::size_t row = m_rows.size(); row-- > 0;) {
        const std::string key = m_rows[row].entry.key();
        if (wanted.count(key) != 0) continue;
        const int at = static_cast<int>(row);
        beginRemoveRows({}, at, at);
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(row));
        endRemoveRows();
        // Forgetting the key here means that a person or group who leaves the list and returns
        // later starts collapsed.
        m_expanded.erase(key);
    }

    // Then position by position: the wanted row is here already, further
    // down (one move), or new (one insert).
    for (std::size_t target = 0; target < rows.size(); ++target) {
        const std::string& key = rows[target].entry.key();
        std::optional<std::size_t> found;
        // Positions before target already hold their final rows, so the search starts at target.
        // With A, B, C shown and C, A, D wanted, B is removed, C moves from 1 to 0, A is found in
        // place and D is inserted at 2.
        for (std::size_t row = target; row < m_rows.size(); ++row) {
            if (m_rows[row].entry.key() == key) {
                found = row;
                break;
            }
        }
        if (!found) {
            const int at = static_cast<int>(target);
            beginInsertRows({}, at, at);
            m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(target), std::move(rows[target]));
            endInsertRows();
            continue;
        }
        if (*found != target) {
            const int from = static_cast<int>(*found);
            const int to = static_cast<int>(target);
            // The row can only move up here, since found is greater than target, so Qt's
            // destination is simply target.
            beginMoveRows({}, from, from, {}, to);
            ConversationRow moving = std::move(m_rows[*found]);
            m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(*found));
            m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(target), std::move(moving));
            endMoveRows();
        }
        if (!m_rows[target].sameContent(rows[target])) {
            m_rows[target] = std::move(rows[target]);
            const QModelIndex changed = index(static_cast<int>(target));
            Q_EMIT dataChanged(changed, changed);
        } else {
            // The row is stored even without a signal, so that what sameContent ignores, such as
            // timeStaleAt, is still current for later reads.
            m_rows[target] = std::move(rows[target]);
        }
    }
}

bool ConversationListModel::place(ConversationRow row, const Order& before) {
    const std::optional<std::size_t> found = indexOf(row.entry.key());
    if (!found) return false;
    const auto from = static_cast<std::ptrdiff_t>(*found);
    // Where the row goes once it left its place: after every other row the
    // order puts before it, the rest being sorted already.
    auto others = m_rows.begin();
    // Compares with the new row's values, so the listed row's old content has no say in its new
    // place.
    const auto ahead = [&](const ConversationRow& other) { return before(other, row); };
    std::ptrdiff_t target = std::partition_point(others, others + from, ahead) - others;
    // Reached when every row above stays ahead, so the place is here or further down. The extra 1
    // discounts the row's own slot: with ranks 10, 20, 30, 40 and 20 becoming 35, the search stops
    // at index 3 and target is 2, while beginMoveRows gets 3.
    if (target == from) target = std::partition_point(others + from + 1, m_rows.end(), ahead) - others - 1;
    if (target != from) {
        // Qt counts a downward move's destination before the removal.
        beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {},
                      static_cast<int>(target > from ? target + 1 : target));
        ConversationRow moving = std::move(m_rows[static_cast<std::size_t>(from)]);
        m_rows.erase(m_rows.begin() + from);
        m_rows.insert(m_rows.begin() + target, std::move(moving));
        endMoveRows();
    }
    ConversationRow& placed = m_rows[static_cast<std::size_t>(target)];
    const bool same = placed.sameContent(row);
    placed = std::move(row);
    if (!same) {
        const QModelIndex changed = index(static_cast<int>(target));
        Q_EMIT dataChanged(changed, changed);
    }
    return true;
}

void ConversationListModel::retime(std::size_t row, QString timeText,
                                   std::optional<std::chrono::milliseconds> staleAt) {
    ConversationRow& shown = m_rows.at(row);
    // Stored before the early return: even when the wording stays the same, the time at which it
    // goes stale may have moved.
    shown.timeStaleAt = staleAt;
    if (shown.timeText == timeText) return;
    shown.timeText = std::move(timeText);
    const QModelIndex changed = index(static_cast<int>(row));
    Q_EMIT dataChanged(changed, changed, {TimeTextRole});
}

void ConversationListModel::setExpanded(const QString& key, bool expanded) {
    const std::string id = key.toStdString();
    if (expanded == isExpanded(id)) return;
    if (expanded) {
        m_expanded.insert(id);
    } else {
        m_expanded.erase(id);
    }
    // The flag is kept even when no row has this key; there is then just no index to signal, and a
    // row inserted later under the key starts expanded.
    if (const auto row = indexOf(id)) {
        const QModelIndex changed = index(static_cast<int>(*row));
        Q_EMIT dataChanged(changed, changed, {ExpandedRole});
    }
}

}  // namespace ulvox
