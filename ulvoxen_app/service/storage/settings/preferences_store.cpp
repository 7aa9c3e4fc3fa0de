// QSettings as the preferences store: QSettings keeps its own cache, which
// sync() writes out and refreshes from the file.
#include "ulvoxen_app/service/storage/settings/preferences_store.h"

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QCoroTask>

namespace ulvox {

SettingsPreferencesStore::SettingsPreferencesStore(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings)) {}

SettingsPreferencesStore::~SettingsPreferencesStore() = default;

QCoro::Task<void> SettingsPreferencesStore::reload() {
    m_settings->sync();
    co_return;
}

std::vector<std::string> SettingsPreferencesStore::keys() const {
    std::vector<std::string> keys;
    for (const auto& key : m_settings->allKeys()) keys.push_back(key.toStdString());
    return keys;
}

bool SettingsPreferencesStore::containsKey(const std::string& key) const {
    return m_settings->contains(QString::fromStdString(key));
}

QCoro::Task<bool> SettingsPreferencesStore::remove(std::string key) {
    const auto name = QString::fromStdString(key);
    m_settings->remove(name);
    m_settings->sync();
    co_return m_settings->status() == QSettings::NoError && !m_settings->contains(name);
}

}  // namespace ulvox
