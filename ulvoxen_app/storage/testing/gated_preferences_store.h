// A PreferencesStore for tests whose writes wait until the test answers
// them, one at a time and in order: answer(true) confirms the oldest
// waiting write, answer(false) refuses it (the store then keeps nothing).
// While `gated` is false writes are stored at once; removals always are.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox::test {

class GatedPreferencesStore final : public PreferencesStore {
public:
    explicit GatedPreferencesStore(bool gatedWrites = true) : gated(gatedWrites) {}

    QCoro::Task<void> reload() override {
        ++reloads;
        co_return;
    }
    std::vector<std::string> keys() const override { return {}; }
    bool containsKey(const std::string& key) const override { return stored.contains(key); }
    QCoro::Task<bool> remove(std::string key) override {
        stored.erase(key);
        co_return true;
    }
    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto found = stored.find(key);
        if (found == stored.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
        started.push_back(key);
        if (!gated) {
            stored.insert_or_assign(key, value);
            co_return true;
        }
        SharedResult<bool> gate;
        gates.push_back(gate);
        const bool accepted = co_await gate;
        if (accepted) stored.insert_or_assign(key, value);
        co_return accepted;
    }

    void answer(bool accepted) {
        ASSERT_FALSE(gates.empty()) << "no write is waiting";
        gates.front().complete(accepted);
        gates.pop_front();
    }

    bool gated;
    // What the store holds.
    std::map<std::string, PreferenceValue> stored;
    // The keys of every write, in the order they started.
    std::vector<std::string> started;
    std::deque<SharedResult<bool>> gates;
    int reloads = 0;
};

}  // namespace ulvox::test
