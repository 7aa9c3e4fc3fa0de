// QSettings as the preferences store: QSettings keeps its own cache, which
// sync() writes out and refreshes from the file.
#include "ulvoxen_app/storage/settings/preferences_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <utility>

#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"

namespace ulvox {

namespace {

// QSettings writes through a new file that takes the mode of the one it
// replaces, but makes a missing file, and a missing folder, under the
// process's umask: readable by everyone under the usual one. The device id
// and the settings are the owner's alone, so the folder (0700) and the file
// (0600) are made first, and an older file open to others is closed to them.
// A failure here is the write's own to report: sync() meets it too.
void keepSettingsFilePrivate(const QSettings& settings) {
    const std::string path = settings.fileName().toStdString();
    if (path.empty()) return;
    try {
        posix::createDirectories(posix::parentPath(path));
    } catch (const Error&) {
        return;
    }
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) return;
    struct stat status {};
    if (::fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode) && (status.st_mode & 07777) != 0600) {
        static_cast<void>(::fchmod(descriptor, 0600));
    }
    ::close(descriptor);
}

std::optional<QVariant> storedSetting(const QSettings& settings, const QString& name) {
    if (!settings.contains(name)) return std::nullopt;
    return settings.value(name);
}

QVariant settingOf(const PreferenceValue& value) {
    if (const auto* flag = std::get_if<bool>(&value)) return QVariant(*flag);
    if (const auto* number = std::get_if<std::int64_t>(&value)) return QVariant(static_cast<qlonglong>(*number));
    if (const auto* text = std::get_if<std::string>(&value)) return QVariant(QString::fromStdString(*text));
    QStringList list;
    for (const auto& item : std::get<std::vector<std::string>>(value)) list.append(QString::fromStdString(item));
    return QVariant(list);
}

}  // namespace

std::optional<bool> PreferencesStore::getBool(const std::string& key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const auto* flag = std::get_if<bool>(&*stored)) return *flag;
    if (const auto* text = std::get_if<std::string>(&*stored)) {
        if (*text == "true") return true;
        if (*text == "false") return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> PreferencesStore::getInt(const std::string& key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const auto* number = std::get_if<std::int64_t>(&*stored)) return *number;
    if (const auto* text = std::get_if<std::string>(&*stored)) {
        std::int64_t number = 0;
        const auto* end = text->data() + text->size();
        const auto [stop, error] = std::from_chars(text->data(), end, number);
        if (!text->empty() && error == std::errc() && stop == end) return number;
    }
    return std::nullopt;
}

std::optional<std::string> PreferencesStore::getString(const std::string& key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&*stored)) return *text;
    return std::nullopt;
}

std::optional<std::vector<std::string>> PreferencesStore::getStringList(const std::string& key) const {
    const auto stored = value(key);
    if (!stored) return std::nullopt;
    if (const auto* list = std::get_if<std::vector<std::string>>(&*stored)) return *list;
    if (const auto* text = std::get_if<std::string>(&*stored)) return std::vector<std::string>{*text};
    return std::nullopt;
}

QCoro::Task<bool> PreferencesStore::setBool(std::string key, bool value) { return write(std::move(key), value); }

QCoro::Task<bool> PreferencesStore::setInt(std::string key, std::int64_t value) {
    return write(std::move(key), value);
}

QCoro::Task<bool> PreferencesStore::setString(std::string key, std::string value) {
    return write(std::move(key), std::move(value));
}

QCoro::Task<bool> PreferencesStore::setStringList(std::string key, std::vector<std::string> value) {
    return write(std::move(key), std::move(value));
}

SettingsPreferencesStore::SettingsPreferencesStore(std::unique_ptr<QSettings> settings)
    : m_settings(std::move(settings)) {}

SettingsPreferencesStore::~SettingsPreferencesStore() = default;

QCoro::Task<void> SettingsPreferencesStore::reload() {
    renewAfterFailure();
    syncSettings();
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
    renewAfterFailure();
    const auto name = QString::fromStdString(key);
    const auto previous = storedSetting(*m_settings, name);
    m_settings->remove(name);
    co_return confirm(name, previous) && !m_settings->contains(name);
}

std::optional<PreferenceValue> SettingsPreferencesStore::value(const std::string& key) const {
    const auto stored = storedSetting(*m_settings, QString::fromStdString(key));
    if (!stored) return std::nullopt;
    switch (stored->typeId()) {
        case QMetaType::Bool: return PreferenceValue(stored->toBool());
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt: return PreferenceValue(static_cast<std::int64_t>(stored->toLongLong()));
        case QMetaType::QString: return PreferenceValue(stored->toString().toStdString());
        case QMetaType::QStringList: {
            std::vector<std::string> list;
            for (const auto& item : stored->toStringList()) list.push_back(item.toStdString());
            return PreferenceValue(std::move(list));
        }
        // The INI form of an empty list reads back as an invalid value.
        case QMetaType::UnknownType: return PreferenceValue(std::vector<std::string>{});
        default: return std::nullopt;
    }
}

QCoro::Task<bool> SettingsPreferencesStore::write(std::string key, PreferenceValue value) {
    renewAfterFailure();
    const auto name = QString::fromStdString(key);
    const auto previous = storedSetting(*m_settings, name);
    m_settings->setValue(name, settingOf(value));
    co_return confirm(name, previous);
}

void SettingsPreferencesStore::renewAfterFailure() {
    if (m_settings->status() == QSettings::NoError) return;
    // A fresh QSettings shares the file's cache but not the error of the old
    // one. It syncs once as it is made, so while the file stays out of reach
    // it starts with an error of its own.
    auto renewed = std::make_unique<QSettings>(m_settings->fileName(), m_settings->format());
    m_settings = std::move(renewed);
}

bool SettingsPreferencesStore::syncSettings() {
    keepSettingsFilePrivate(*m_settings);
    m_settings->sync();
    return m_settings->status() == QSettings::NoError;
}

bool SettingsPreferencesStore::confirm(const QString& name, const std::optional<QVariant>& previous) {
    if (syncSettings()) return true;
    // The cache still holds the change the file did not take.
    if (previous) {
        m_settings->setValue(name, *previous);
    } else {
        m_settings->remove(name);
    }
    return false;
}

}  // namespace ulvox
