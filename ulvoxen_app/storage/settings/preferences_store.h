// PreferencesStore: the application's key-value preferences: an in-memory
// copy that can be reloaded from the store, its keys, typed reads of the
// copy (boolean, integer, text, text list) and writes and removals that
// report whether the store confirmed them. After a change the store did not
// confirm, reload() brings the in-memory copy back to what the store holds.
// SettingsPreferencesStore binds it to QSettings, the settings store of this
// platform.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <QCoroFwd>

class QSettings;
class QString;
class QVariant;

namespace ulvox {

// One stored value. A store may keep every value as text (QSettings' INI
// files do): the typed reads accept the text forms of their type, and a
// one-element text list may come back as its text.
using PreferenceValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;
    // Replaces the in-memory copy with what the store holds now.
    virtual QCoro::Task<void> reload() = 0;
    // The keys of the in-memory copy.
    virtual std::vector<std::string> keys() const = 0;
    virtual bool containsKey(const std::string& key) const = 0;
    // Removes the key from the in-memory copy and from the store; answers
    // whether the store confirmed the removal.
    virtual QCoro::Task<bool> remove(std::string key) = 0;
    // The value of the key in the in-memory copy, in the form the store
    // keeps it; nothing when the key is absent.
    virtual std::optional<PreferenceValue> value(const std::string& key) const = 0;
    // Writes the value into the in-memory copy and the store; answers
    // whether the store confirmed the write.
    virtual QCoro::Task<bool> write(std::string key, PreferenceValue value) = 0;

    // Nothing when the key is absent or holds a value of another type.
    std::optional<bool> getBool(const std::string& key) const;
    std::optional<std::int64_t> getInt(const std::string& key) const;
    std::optional<std::string> getString(const std::string& key) const;
    std::optional<std::vector<std::string>> getStringList(const std::string& key) const;

    QCoro::Task<bool> setBool(std::string key, bool value);
    QCoro::Task<bool> setInt(std::string key, std::int64_t value);
    QCoro::Task<bool> setString(std::string key, std::string value);
    QCoro::Task<bool> setStringList(std::string key, std::vector<std::string> value);
};

// Over QSettings, a change is confirmed when sync() leaves the status at
// NoError. QSettings keeps an unwritten change in its cache and its first
// error for good, so after a failed sync the store puts the cache back as
// the file has it, and the next change or reload starts on a fresh QSettings
// over the same file.
class SettingsPreferencesStore final : public PreferencesStore {
public:
    explicit SettingsPreferencesStore(std::unique_ptr<QSettings> settings);
    ~SettingsPreferencesStore() override;

    QCoro::Task<void> reload() override;
    std::vector<std::string> keys() const override;
    bool containsKey(const std::string& key) const override;
    QCoro::Task<bool> remove(std::string key) override;
    std::optional<PreferenceValue> value(const std::string& key) const override;
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override;

private:
    // Replaces a QSettings that met an error by a fresh one.
    void renewAfterFailure();
    // Writes out and re-reads; answers whether that succeeded.
    bool syncSettings();
    // syncSettings(); on failure also puts `previous` (or its absence) back
    // under `name`.
    bool confirm(const QString& name, const std::optional<QVariant>& previous);

    std::unique_ptr<QSettings> m_settings;
};

}  // namespace ulvox
