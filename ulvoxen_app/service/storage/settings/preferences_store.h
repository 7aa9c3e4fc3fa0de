// PreferencesStore: what the local data reset needs of the application's
// key-value settings: an in-memory copy that can be reloaded from the store,
// its keys, and removals that report whether the store confirmed them.
// SettingsPreferencesStore binds it to QSettings, the settings store of this
// platform.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QCoroFwd>

class QSettings;

namespace ulvox {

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
};

class SettingsPreferencesStore final : public PreferencesStore {
public:
    explicit SettingsPreferencesStore(std::unique_ptr<QSettings> settings);
    ~SettingsPreferencesStore() override;

    QSettings& settings() { return *m_settings; }

    QCoro::Task<void> reload() override;
    std::vector<std::string> keys() const override;
    bool containsKey(const std::string& key) const override;
    QCoro::Task<bool> remove(std::string key) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

}  // namespace ulvox
