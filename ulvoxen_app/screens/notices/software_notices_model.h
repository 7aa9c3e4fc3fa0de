// The licence page's list: one row per licence entry of the registry
// (package labels joined, and the text), read when the page opens.
#pragma once

#include <vector>

#include <QAbstractListModel>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/kernel/software_notices.h"

namespace ulvox {

class SoftwareNoticesModel : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)
public:
    enum Role { PackagesRole = Qt::UserRole + 1, TextRole };

    explicit SoftwareNoticesModel(LicenceRegistry& registry = LicenceRegistry::instance(), QObject* parent = nullptr);

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Reads the registry again; a failing document empties the list and
    // sets failed.
    Q_INVOKABLE void reload();
    bool failed() const { return m_failed; }

Q_SIGNALS:
    void failedChanged();

private:
    LicenceRegistry& m_registry;
    std::vector<LicenceEntry> m_entries;
    bool m_failed = false;
};

}  // namespace ulvox
