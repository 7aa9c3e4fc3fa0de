/*
 * Keeps two maps, the test's `stored` and a private copy that answers reads, and lets the switches
 * decide which of them a write or removal reaches. After construction only reload() replaces the
 * whole copy with `stored`.
 */
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox::test {

QCoro::Task<void> MemoryPreferencesStore::reload() {
    ++reloads;
    if (onReload) onReload();
    // A failed reload has already been counted and has run its hook, and it leaves the copy as it
    // was.
    if (failReload) throw StateError("Preferences unavailable");
    m_memory = stored;
    co_return;
}

std::vector<std::string> MemoryPreferencesStore::keys() const {
    std::vector<std::string> keys;
    for (const auto& [key, value] : m_memory) keys.push_back(key);
    return keys;
}

bool MemoryPreferencesStore::containsKey(const std::string& key) const { return m_memory.contains(key); }

QCoro::Task<bool> MemoryPreferencesStore::remove(std::string key) {
    // Erased before any refusal, so a refused key reads as gone until reload() brings it back.
    m_memory.erase(key);
    if (refuseWrites || refusedRemovals.contains(key)) co_return false;
    if (!ignoredRemovals.contains(key)) stored.erase(key);
    if (onRemoved) onRemoved();
    co_return true;
}

std::optional<PreferenceValue> MemoryPreferencesStore::value(const std::string& key) const {
    const auto found = m_memory.find(key);
    if (found == m_memory.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<bool> MemoryPreferencesStore::write(std::string key, PreferenceValue value) {
    writes.emplace_back(key, value);
    if (unreadWrites.contains(key)) co_return true;
    m_memory.insert_or_assign(key, value);
    if (refuseWrites) co_return false;
    stored.insert_or_assign(std::move(key), std::move(value));
    co_return true;
}

}  // namespace ulvox::test
