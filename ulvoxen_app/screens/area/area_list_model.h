// AreaListModel: the rows of a list of the area screens (posts, notices),
// each a map with its "id", changed row by row: a replacement removes the
// rows that left, moves and inserts the rest in place and reports only the
// rows whose content changed, so a delegate keeps its state while the list
// changes around it and one new post is one insert.
#pragma once

#include <QAbstractListModel>
#include <QVariantMap>
#include <QVector>
#include <QtQml/qqmlregistration.h>

namespace ulvox {

class AreaListModel : public QAbstractListModel {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    enum Role { RowRole = Qt::UserRole + 1, IdRole };

    explicit AreaListModel(QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    int count() const { return static_cast<int>(m_rows.size()); }
    const QVector<QVariantMap>& rows() const { return m_rows; }
    // The row of an id, or -1.
    Q_INVOKABLE int indexOf(const QString& id) const;
    Q_INVOKABLE QVariantMap get(int row) const;

    // Whether any row changed.
    bool replace(const QVector<QVariantMap>& rows);

Q_SIGNALS:
    void countChanged();

private:
    QVector<QVariantMap> m_rows;
};

}  // namespace ulvox
