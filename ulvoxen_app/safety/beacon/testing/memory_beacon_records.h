// The beacon record in memory. A test can make the next read, save or
// removal fail, or hold it until the test releases it, to see what the mode
// does between a step and its completion.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"

namespace ulvox::test {

class MemoryBeaconRecords final : public safety::BeaconRecordStore {
public:
    enum class Step { read, save, remove };

    QCoro::Task<std::optional<std::string>> read() override;
    QCoro::Task<void> save(std::string data, AdmissionCheck canCommit) override;
    QCoro::Task<void> remove(AdmissionCheck canCommit) override;

    // The next such step fails with StateError "Storage failed".
    void failNext(Step step) { m_fail = step; }
    // The next such step waits (before writing) until release().
    void holdNext(Step step);
    void release();
    bool holding() const { return m_held.has_value(); }

    // Called after each write that landed, with the step.
    std::function<void(Step)> afterWrite;
    std::optional<std::string> data;
    int saves = 0;
    int removals = 0;

private:
    QCoro::Task<void> pass(Step step);

    std::optional<Step> m_fail;
    std::optional<Step> m_hold;
    std::optional<SharedResult<void>> m_held;
};

}  // namespace ulvox::test
