// The safety status on fakes: in-memory records that can fail or hold their
// writes, a host whose groups, clock and posts the test sets, the in-memory
// preferences and virtual time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox::test {

class MemorySafetyRecords final : public safety::SafetyStatusRecords {
public:
    QCoro::Task<std::optional<std::string>> read(std::string id) override;
    QCoro::Task<void> put(std::string id, std::string data) override;
    QCoro::Task<void> remove(std::string id) override;

    std::map<std::string, std::string> rows;
    int failReads = 0;
    int failPuts = 0;
    int puts = 0;
};

struct SafetyPost {
    std::string groupId;
    std::string text;
    std::int64_t epoch = 0;
    std::string token;
    std::string author;
};

class FakeSafetyHost : public safety::SafetyStatusHost {
public:
    ProtocolTime now() const override { return clock; }
    std::string newToken() override;
    std::string localDeviceId() const override { return device; }
    bool groupsStarted() const override { return started; }
    bool groupQuarantined(const std::string& id) const override { return quarantined.contains(id); }
    std::vector<safety::SafetyGroupView> groups() const override;
    std::optional<safety::SafetyGroupView> group(const std::string& id) const override;
    bool holdsSafetyPost(const std::string& groupId, const std::string& token,
                         const std::string& text) const override;
    QCoro::Task<void> postSafety(std::string groupId, std::string text, std::int64_t epoch,
                                 std::string token) override;

    // A group this device joined, with another joined member.
    safety::SafetyGroupView& addGroup(const std::string& id, const std::string& name, std::int64_t epoch = 1);
    std::size_t postsTo(const std::string& groupId) const;

    ProtocolTime clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    std::string device = "device-me";
    bool started = true;
    std::set<std::string> quarantined;
    std::vector<safety::SafetyGroupView> groupList;
    std::vector<SafetyPost> posts;
    // The next posts fail; while `hold` is set, posts wait for it.
    int failPosts = 0;
    std::optional<SharedResult<void>> hold;
    int tokens = 0;
};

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
