/*
 * Runs one service at a time over stores that outlive it, so reopening acts as a restart on the
 * same data. Closing comes before destruction, and the base teardown comes last.
 */
#include "ulvoxen_app/safety/status/tests/safety_status_fixture.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox::test {

void SafetyStatusTest::TearDown() {
    if (service) runTask(service->onClose());
    service.reset();
    AsyncTest::TearDown();
}

safety::SafetyStatusService& SafetyStatusTest::open() {
    service = std::make_unique<safety::SafetyStatusService>(preferences, records, host, timers);
    service->onInit();
    run(awaitResult(service->ready()));
    // Loading may start a resume of its own; settling lets its posts finish before the test looks.
    settle();
    return *service;
}

safety::SafetyStatusService& SafetyStatusTest::reopen() {
    if (service) run(service->onClose());
    service.reset();
    settle();
    return open();
}

std::optional<safety::SafetyRequest> SafetyStatusTest::storedRequest() const {
    const auto found = records.rows.find(safety::kPendingRecord);
    if (found == records.rows.end()) return std::nullopt;
    return safety::parseSafetyRequest(found->second);
}

}  // namespace ulvox::test
