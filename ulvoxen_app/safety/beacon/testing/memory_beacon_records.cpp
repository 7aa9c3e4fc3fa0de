/*
 * Keeps one record in a member and sends reading, saving and removing through pass(), which first
 * waits if that step was marked for holding and then throws if it was marked for failing. Both
 * writes ask the admission check before and after that pause. Once admitted, they change the data,
 * count the write and call afterWrite, so a hook sees the new state.
 */
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::test {

void MemoryBeaconRecords::holdNext(Step step) { m_hold = step; }

void MemoryBeaconRecords::release() {
    if (!m_held) return;
    // Emptied before complete(), so a waiter that resumes during that call already finds holding()
    // false.
    SharedResult<void> held = *std::exchange(m_held, std::nullopt);
    held.complete();
}

QCoro::Task<void> MemoryBeaconRecords::pass(Step step) {
    if (m_hold == step) {
        m_hold.reset();
        m_held.emplace();
        // The coroutine keeps its own handle because release() empties m_held while this wait is
        // on.
        SharedResult<void> waiting = *m_held;
        co_await waiting;
    }
    if (m_fail == step) {
        m_fail.reset();
        throw StateError("Storage failed");
    }
}

QCoro::Task<std::optional<std::string>> MemoryBeaconRecords::read() {
    co_await pass(Step::read);
    // A copy: QCoro's return_value moves out of any lvalue it is given.
    std::optional<std::string> stored = data;
    co_return stored;
}

QCoro::Task<void> MemoryBeaconRecords::save(std::string record, AdmissionCheck canCommit) {
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
    co_await pass(Step::save);
    // Permission can end during the pause. Without this second check a withdrawn save would still
    // replace the record.
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
    data = std::move(record);
    ++saves;
    if (afterWrite) afterWrite(Step::save);
}

QCoro::Task<void> MemoryBeaconRecords::remove(AdmissionCheck canCommit) {
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
    co_await pass(Step::remove);
    if (!admits(canCommit)) throw FeatureAdmissionCancelled();
    data.reset();
    ++removals;
    if (afterWrite) afterWrite(Step::remove);
}

}  // namespace ulvox::test
