/*
 * Serves QML a list copied from the registry. reload() replaces the copy inside a model reset, and
 * rowCount() and data() answer from it until the next reload. Nothing is read at construction, so
 * the list stays empty until reload() runs.
 */
#include "ulvoxen_app/screens/notices/software_notices_model.h"

#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

SoftwareNoticesModel::SoftwareNoticesModel(LicenceRegistry& registry, QObject* parent)
    : QAbstractListModel(parent), m_registry(registry) {}

int SoftwareNoticesModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

QVariant SoftwareNoticesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || static_cast<std::size_t>(index.row()) >= m_entries.size()) return {};
    const auto& entry = m_entries[static_cast<std::size_t>(index.row())];
    switch (role) {
        case PackagesRole: return entry.packages.join(u", "_qs);
        case TextRole: return entry.text;
        default: return {};
    }
}

QHash<int, QByteArray> SoftwareNoticesModel::roleNames() const {
    return {{PackagesRole, "packages"}, {TextRole, "notice"}};
}

void SoftwareNoticesModel::reload() {
    beginResetModel();
    m_entries.clear();
    bool failed = false;
    try {
        // Assigned only once entries() has returned, so a throw midway leaves the vector as
        // cleared above.
        m_entries = m_registry.entries();
    } catch (const std::exception& error) {
        qCWarning(lcAppShell) << "Software notices unreadable:" << error.what();
        failed = true;
    }
    endResetModel();
    // Signalled after the reset has ended, and only on a change.
    if (failed != m_failed) {
        m_failed = failed;
        Q_EMIT failedChanged();
    }
}

}  // namespace ulvox
