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

    QCoro::Task<void> reload() override;
    std::vector<std::string> keys() const override;
    bool containsKey(const std::string& key) const override;
    QCoro::Task<bool> remove(std::string key) override;
    std::optional<PreferenceValue> value(const std::string& key) const override;
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override;

    // Confirms (true) or refuses (false) the oldest waiting write.
    void answer(bool accepted);

    bool gated;
    // What the store holds.
    std::map<std::string, PreferenceValue> stored;
    // The keys of every write, in the order they started.
    std::vector<std::string> started;
    std::deque<SharedResult<bool>> gates;
    int reloads = 0;
};

}  // namespace ulvox::test
