// An in-memory PreferencesStore for tests: the "store" is a map the test
// can inspect and change behind the store's back; the in-memory copy is
// refreshed from it by reload(). Refusing writes makes every write and
// removal unconfirmed, as a full or read-only disk would: the change stays
// in the in-memory copy only, as the interface allows, until a reload.
// Removals can also be refused, or confirmed and not kept, key by key, and
// hooks let a test act (a simulated crash) at a reload or a removal.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox::test {

class MemoryPreferencesStore final : public PreferencesStore {
public:
    explicit MemoryPreferencesStore(std::map<std::string, PreferenceValue> initial = {})
        : stored(std::move(initial)), m_memory(stored) {}

    QCoro::Task<void> reload() override;
    std::vector<std::string> keys() const override;
    bool containsKey(const std::string& key) const override;
    QCoro::Task<bool> remove(std::string key) override;
    std::optional<PreferenceValue> value(const std::string& key) const override;
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override;

    // What the store holds.
    std::map<std::string, PreferenceValue> stored;
    bool refuseWrites = false;
    // reload() fails, as a store whose file went away.
    bool failReload = false;
    int reloads = 0;
    // Every write in order, confirmed or not.
    std::vector<std::pair<std::string, PreferenceValue>> writes;
    // Writes of these keys are confirmed, yet neither the store nor a read
    // sees them.
    std::set<std::string> unreadWrites;
    // Removals of these keys are refused.
    std::set<std::string> refusedRemovals;
    // Removals of these keys are confirmed, yet the store keeps them.
    std::set<std::string> ignoredRemovals;
    // Called by reload() once counted, before it reads the store.
    std::function<void()> onReload;
    // Called after every removal the store confirmed.
    std::function<void()> onRemoved;

private:
    std::map<std::string, PreferenceValue> m_memory;
};

}  // namespace ulvox::test
