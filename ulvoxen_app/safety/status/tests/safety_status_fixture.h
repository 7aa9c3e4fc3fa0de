// The safety status over its fakes, the in-memory preferences and virtual
// time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/safety/status/testing/safety_status_fakes.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox::test {

class SafetyStatusTest : public AsyncTest {
protected:
    void TearDown() override;

    // A service over the fakes, initialized and loaded.
    safety::SafetyStatusService& open();
    // Closes the current service and opens another over the same stores.
    safety::SafetyStatusService& reopen();
    int send(const std::string& text) { return run(awaitResult(service->send(text))); }
    void select(std::vector<std::string> ids) { run(service->select(std::move(ids))); }
    std::optional<safety::SafetyRequest> storedRequest() const;

    MemoryPreferencesStore preferences;
    MemorySafetyRecords records;
    FakeSafetyHost host;
    std::unique_ptr<safety::SafetyStatusService> service;
};

}  // namespace ulvox::test
