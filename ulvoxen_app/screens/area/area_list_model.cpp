/*
 * Holds a flat list of maps and turns each new snapshot into the row signals a Qt view needs. Rows
 * are matched by id alone, so ids must be unique within a list. replace() is the sole writer;
 * data(), get() and indexOf() read what it left.
 */
#include "ulvoxen_app/screens/area/area_list_model.h"

#include <QSet>

namespace ulvox {

namespace {

QString idOf(const QVariantMap& row) { return row.value(QStringLiteral("id")).toString(); }

}  // namespace

AreaListModel::AreaListModel(QObject* parent) : QAbstractListModel(parent) {}

int AreaListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant AreaListModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
    const QVariantMap& row = m_rows.at(index.row());
    if (role == RowRole) return row;
    if (role == IdRole) return idOf(row);
    return {};
}

QHash<int, QByteArray> AreaListModel::roleNames() const {
    return {{RowRole, QByteArrayLiteral("row")}, {IdRole, QByteArrayLiteral("rowId")}};
}

int AreaListModel::indexOf(const QString& id) const {
    for (int i = 0; i < count(); ++i) {
        if (idOf(m_rows.at(i)) == id) return i;
    }
    return -1;
}

// A row out of range gives an empty map, so the -1 of a failed indexOf() can be passed straight
// in.
QVariantMap AreaListModel::get(int row) const { return row >= 0 && row < count() ? m_rows.at(row) : QVariantMap{}; }

bool AreaListModel::replace(const QVector<QVariantMap>& rows) {
    const int before = count();
    bool changed = false;
    QSet<QString> wanted;
    for (const QVariantMap& row : rows) wanted.insert(idOf(row));
    // The rows that left, from the end so the indexes stay right.
    for (int i = count() - 1; i >= 0; --i) {
        if (wanted.contains(idOf(m_rows.at(i)))) continue;
        beginRemoveRows({}, i, i);
        m_rows.removeAt(i);
        endRemoveRows();
        changed = true;
    }
    // Before each step, rows 0 to i-1 already match the new list. From A,B,C to D,A,C: B has gone
    // above, D is inserted at 0, then A and C match in place.
    for (int i = 0; i < rows.size(); ++i) {
        const QString id = idOf(rows.at(i));
        if (i < count() && idOf(m_rows.at(i)) == id) {
            if (m_rows.at(i) != rows.at(i)) {
                m_rows[i] = rows.at(i);
                Q_EMIT dataChanged(index(i), index(i));
                changed = true;
            }
            continue;
        }
        int from = -1;
        for (int j = i + 1; j < count(); ++j) {
            if (idOf(m_rows.at(j)) == id) {
                from = j;
                break;
            }
        }
        if (from >= 0) {
            // The target i is always below from, so it is also the row's final index, as
            // beginMoveRows expects for an upward move.
            beginMoveRows({}, from, from, {}, i);
            m_rows.move(from, i);
            endMoveRows();
            changed = true;
            if (m_rows.at(i) != rows.at(i)) {
                m_rows[i] = rows.at(i);
                Q_EMIT dataChanged(index(i), index(i));
            }
            continue;
        }
        beginInsertRows({}, i, i);
        m_rows.insert(i, rows.at(i));
        endInsertRows();
        changed = true;
    }
    // Compares sizes only: A,B replaced by A,C returns true but emits no countChanged.
    if (count() != before) Q_EMIT countChanged();
    return changed;
}

}  // namespace ulvox
