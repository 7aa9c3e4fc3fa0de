// The safety status on fakes: in-memory records that can fail their reads
// and writes, and a host whose groups, clock and posts the test sets.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/safety/status/safety_status_ports.h"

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

}  // namespace ulvox::test
