/*
 * Exposes the open conversation's messages to views by role, and keeps a second index of their
 * unique ids beside the rows. The deque m_rows holds the order and the multiset m_ids answers
 * membership, so reset, insert, replace and removeWhere each change both together. Callers choose
 * the row to insert at; nothing here sorts. Each change is announced through the matching Qt model
 * call, so m_rows must not be edited outside these methods.
 */
#include "ulvoxen_app/screens/messages/message_list_model.h"

#include <iterator>
#include <utility>

#include "ulvoxen_app/model/message_time.h"

namespace ulvox {

int MessageListModel::rowCount(const QModelIndex& parent) const {
    // A valid parent is a row of this flat list, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

QVariant MessageListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_rows.size()) return {};
    const Message& message = m_rows[static_cast<std::size_t>(index.row())];
    // An absent value becomes an invalid QVariant, which a view can tell apart from an empty text.
    const auto text = [](const std::optional<std::string>& value) {
        return value ? QVariant(QString::fromStdString(*value)) : QVariant();
    };
    switch (role) {
    case UniqueIdRole: return QString::fromStdString(message.uniqueId);
    case Qt::DisplayRole:
    case TextRole: return text(message.message);
    case SentRole: return message.sent;
    case FromDeviceIdRole: return QString::fromStdString(message.fromDeviceId);
    case FromNameRole: return QString::fromStdString(message.fromDisplayName);
    case ToDeviceIdRole: return QString::fromStdString(message.toDeviceId);
    // The name is converted with its explicit length, so it need not end in a null character.
    case StatusRole: return QString::fromUtf8(messageStatusName(message.status).data(),
                                              static_cast<qsizetype>(messageStatusName(message.status).size()));
    case DateTimeRole: return QString::fromStdString(encodeMessageTimestamp(message.dateTime));
    case IsReadRole: return message.isRead;
    case MessageTypeRole: return QString::fromUtf8(messageTypeName(message.messageType).data(),
                                                   static_cast<qsizetype>(messageTypeName(message.messageType).size()));
    case FileNameRole: return text(message.fileName);
    case FileSizeRole: return message.fileSize ? QVariant(static_cast<qlonglong>(*message.fileSize)) : QVariant();
    // Only the presence of a file is exposed here; the path itself has no role.
    case HasFileRole: return message.filePath.has_value();
    case ReplyToRole: return text(message.replyTo);
    case ExpressRole: return message.express ? QVariant(static_cast<qlonglong>(*message.express)) : QVariant();
    case HistoryOnlyRole: return message.historyOnly;
    case SosRole: return message.sos;
    default: return {};
    }
}

QHash<int, QByteArray> MessageListModel::roleNames() const {
    return {{UniqueIdRole, "uniqueId"},   {TextRole, "text"},         {SentRole, "sent"},
            {FromDeviceIdRole, "fromDeviceId"}, {FromNameRole, "fromName"}, {ToDeviceIdRole, "toDeviceId"},
            {StatusRole, "status"},       {DateTimeRole, "dateTime"}, {IsReadRole, "isRead"},
            {MessageTypeRole, "messageType"}, {FileNameRole, "fileName"}, {FileSizeRole, "fileSize"},
            {HasFileRole, "hasFile"},     {ReplyToRole, "replyTo"},   {ExpressRole, "express"},
            {HistoryOnlyRole, "historyOnly"}, {SosRole, "sos"}};
}

std::optional<std::size_t> MessageListModel::indexOf(const std::string& uniqueId) const {
    // The id lookup spares the scan for an id that is not listed. If several rows share an id, the
    // first one, nearest the head, is returned.
    if (!contains(uniqueId)) return std::nullopt;
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].uniqueId == uniqueId) return i;
    }
    return std::nullopt;
}

void MessageListModel::reset(std::vector<Message> rows) {
    beginResetModel();
    m_rows.assign(std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
    m_ids.clear();
    // The ids are read from m_rows, because the strings in `rows` have just been moved out.
    for (const auto& message : m_rows) m_ids.insert(message.uniqueId);
    endResetModel();
}

void MessageListModel::insert(std::size_t row, std::vector<Message> rows) {
    if (rows.empty()) return;
    const int first = static_cast<int>(row);
    // Qt expects the last row inclusive: three rows inserted at 5 are announced as 5 to 7. An
    // empty insert would give a last row before the first, hence the early return.
    beginInsertRows(QModelIndex(), first, first + static_cast<int>(rows.size()) - 1);
    // The ids must be copied before the next statement moves the messages away.
    for (const auto& message : rows) m_ids.insert(message.uniqueId);
    m_rows.insert(m_rows.begin() + static_cast<std::ptrdiff_t>(row), std::make_move_iterator(rows.begin()),
                  std::make_move_iterator(rows.end()));
    endInsertRows();
}

void MessageListModel::replace(std::size_t row, Message message) {
    Message& listed = m_rows.at(row);
    // Erasing by iterator drops one entry only; erasing by value would also drop the entries of
    // other rows with the same id.
    m_ids.erase(m_ids.find(listed.uniqueId));
    m_ids.insert(message.uniqueId);
    listed = std::move(message);
    const QModelIndex changed = index(static_cast<int>(row));
    Q_EMIT dataChanged(changed, changed);
}

void MessageListModel::removeWhere(const std::function<bool(const Message&)>& matches) {
    // Walks from the end, so removals never shift the rows still to be checked. With matches at
    // rows 1, 2 and 4 of 5, row 4 goes first, then 1 to 2 as one run.
    std::size_t row = m_rows.size();
    while (row > 0) {
        if (!matches(m_rows[row - 1])) {
            --row;
            continue;
        }
        const std::size_t last = row - 1;
        std::size_t first = last;
        while (first > 0 && matches(m_rows[first - 1])) --first;
        beginRemoveRows(QModelIndex(), static_cast<int>(first), static_cast<int>(last));
        // The ids have to go while the rows that hold them still exist.
        for (std::size_t gone = first; gone <= last; ++gone) m_ids.erase(m_ids.find(m_rows[gone].uniqueId));
        m_rows.erase(m_rows.begin() + static_cast<std::ptrdiff_t>(first),
                     m_rows.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        endRemoveRows();
        row = first;
    }
}

}  // namespace ulvox
