// The open conversation's messages as a list model, newest first. Rows are
// plain message records; they change one step at a time (an insert of a
// run of rows, one row's dataChanged, a removal), and the whole list is
// reset only when a conversation is opened or closed, so a view keeps its
// scroll position and delegates while pages and updates arrive.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QAbstractListModel>

#include "ulvoxen_app/model/message.h"

namespace ulvox {

class MessageListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        UniqueIdRole = Qt::UserRole + 1,
        TextRole,
        SentRole,
        FromDeviceIdRole,
        FromNameRole,
        ToDeviceIdRole,
        StatusRole,
        DateTimeRole,
        IsReadRole,
        MessageTypeRole,
        FileNameRole,
        FileSizeRole,
        HasFileRole,
        ReplyToRole,
        ExpressRole,
        HistoryOnlyRole,
        SosRole,
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // A deque: an arrival at the head moves no row, however many are loaded.
    const std::deque<Message>& rows() const { return m_rows; }
    std::size_t size() const { return m_rows.size(); }
    const Message& at(std::size_t row) const { return m_rows.at(row); }
    std::optional<std::size_t> indexOf(const std::string& uniqueId) const;
    // Without a scan: pages check every row they bring.
    bool contains(const std::string& uniqueId) const { return m_ids.count(uniqueId) != 0; }

    // Replaces every row: one model reset.
    void reset(std::vector<Message> rows = {});
    // Inserts the rows before `row` (at most size()): one insert.
    void insert(std::size_t row, std::vector<Message> rows);
    // One dataChanged for the row.
    void replace(std::size_t row, Message message);
    // Removes every row that matches, one removal per contiguous run.
    void removeWhere(const std::function<bool(const Message&)>& matches);

private:
    std::deque<Message> m_rows;
    // The unique ids of m_rows.
    std::unordered_multiset<std::string> m_ids;
};

}  // namespace ulvox
