/*
 * Holds writes back until the test decides them. write() parks a gate in the queue and waits on
 * it; answer() completes the oldest gate, and the write then resumes and stores its value if it
 * was accepted.
 */
#include "ulvoxen_app/storage/testing/gated_preferences_store.h"

namespace ulvox::test {

QCoro::Task<void> GatedPreferencesStore::reload() {
    ++reloads;
    co_return;
}

std::vector<std::string> GatedPreferencesStore::keys() const { return {}; }

bool GatedPreferencesStore::containsKey(const std::string& key) const { return stored.contains(key); }

QCoro::Task<bool> GatedPreferencesStore::remove(std::string key) {
    stored.erase(key);
    co_return true;
}

std::optional<PreferenceValue> GatedPreferencesStore::value(const std::string& key) const {
    const auto found = stored.find(key);
    if (found == stored.end()) return std::nullopt;
    return found->second;
}

QCoro::Task<bool> GatedPreferencesStore::write(std::string key, PreferenceValue value) {
    started.push_back(key);
    if (!gated) {
        stored.insert_or_assign(key, value);
        co_return true;
    }
    SharedResult<bool> gate;
    // The queue's copy shares its result with the local one, so completing it wakes this write.
    gates.push_back(gate);
    const bool accepted = co_await gate;
    if (accepted) stored.insert_or_assign(key, value);
    co_return accepted;
}

void GatedPreferencesStore::answer(bool accepted) {
    // A failed ASSERT returns from here, so front() is not reached on an empty queue.
    ASSERT_FALSE(gates.empty()) << "no write is waiting";
    gates.front().complete(accepted);
    gates.pop_front();
}

}  // namespace ulvox::test
