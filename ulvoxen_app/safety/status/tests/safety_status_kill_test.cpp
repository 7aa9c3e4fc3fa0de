// Kill safety: a child process sends a safety status to three groups on a
// real history database, and dies by SIGKILL right after one of its group
// posts, before the request's record is rewritten. After the restart the
// stored request reads, the resume finds each post made by its token, and
// every group holds exactly one post.
#include <gtest/gtest.h>

#include <map>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/status/feature_safety_records.h"
#include "ulvoxen_app/safety/status/tests/safety_status_fixture.h"
#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox::test {
namespace {

constexpr const char* kPosts = "safety_kill_posts";

// The group engine's posts, kept in the same database as the records: one
// row per post made, so a post made twice shows.
class DurableHost final : public FakeSafetyHost {
public:
    explicit DurableHost(FeatureStore store) : m_store(store) {
        addGroup("g1", "Family");
        addGroup("g2", "Hikers");
        addGroup("g3", "Work");
    }

    QCoro::Task<void> postSafety(std::string groupId, std::string text, std::int64_t epoch,
                                 std::string token) override {
        ValueMap row;
        row.append("group", groupId);
        row.append("token", token);
        row.append("text", text);
        const std::string id = std::to_string(m_made.size() + 1) + ":" + groupId;
        auto writing = m_store.put(kPosts, id, toJsonText(Value(std::move(row))));
        co_await writing;
        m_made.push_back({std::move(groupId), std::move(text), epoch, std::move(token), device});
        // Killed here: the post is made, the request not yet rewritten.
        KillPoints::pass();
    }
    bool holdsSafetyPost(const std::string& groupId, const std::string& token,
                         const std::string& text) const override {
        for (const SafetyPost& post : m_made) {
            if (post.groupId == groupId && post.token == token && post.text == text) return true;
        }
        return false;
    }
    QCoro::Task<void> preload() {
        auto listing = m_store.list(kPosts);
        for (const FeatureRecord& record : co_await listing) {
            const Value value = parseJson(record.data);
            m_made.push_back({value["group"].asText(), value["text"].asText(), 1, value["token"].asText(), device});
        }
    }
    std::string newToken() override { return "killtokenAAAAAAAAAAAAAAA"; }

    std::vector<SafetyPost> m_made;

private:
    FeatureStore m_store;
};

class SafetyStatusKillTest : public StorageTest {
protected:
    void sendUntilKilled(int channel) {
        auto database = openService();
        FeatureStore store(*database);
        safety::FeatureSafetyRecords records(store);
        DurableHost host(store);
        MemoryPreferencesStore preferences;
        VirtualTimerFactory timers;
        safety::SafetyStatusService service(preferences, records, host, timers);
        service.onInit();
        runTask(awaitResult(service.ready()));
        runTask(service.select({"g1", "g2", "g3"}));
        tellKillReport(channel, runTask(awaitResult(service.send("I am safe"))));
        runTask(service.onClose());
    }
};

TEST_F(SafetyStatusKillTest, AKillAfterAGroupPostPostsNothingTwiceAfterTheRestart) {
    if (!inFreshKillProcess("SafetyStatusKillTest.AKillAfterAGroupPostPostsNothingTwiceAfterTheRestart")) return;
    { openService(); }
    for (std::int64_t point = 1; point <= 3; ++point) {
        SCOPED_TRACE("killed after post " + std::to_string(point));
        {
            auto database = openService();
            runTask(FeatureStore(*database).clear(kPosts));
            runTask(FeatureStore(*database).clear(safety::kNamespace));
        }
        KillPointRun outcome;
        std::optional<std::int64_t> reported;
        ASSERT_NO_FATAL_FAILURE(runToKillPoint(
            point, [this](int channel) { sendUntilKilled(channel); },
            [&](std::int64_t word) { reported = word; }, outcome));
        EXPECT_TRUE(outcome.killed);
        EXPECT_FALSE(reported.has_value());

        auto database = openService();
        FeatureStore store(*database);
        safety::FeatureSafetyRecords records(store);
        DurableHost host(store);
        runTask(host.preload());
        ASSERT_EQ(host.m_made.size(), static_cast<std::size_t>(point));
        const auto stored = runTask(store.read(safety::kNamespace, safety::kPendingRecord));
        ASSERT_TRUE(stored.has_value());
        // The request still names the group whose post the kill interrupted.
        EXPECT_EQ(safety::parseSafetyRequest(*stored).targets.size(), static_cast<std::size_t>(4 - point));

        MemoryPreferencesStore preferences;
        VirtualTimerFactory timers;
        safety::SafetyStatusService service(preferences, records, host, timers);
        service.onInit();
        runTask(awaitResult(service.ready()));
        runTask(awaitResult(service.resume()));
        VirtualTimerFactory::settle();
        EXPECT_FALSE(service.hasPending());
        std::map<std::string, int> perGroup;
        for (const FeatureRecord& row : runTask(store.list(kPosts))) ++perGroup[parseJson(row.data)["group"].asText()];
        EXPECT_EQ(perGroup, (std::map<std::string, int>{{"g1", 1}, {"g2", 1}, {"g3", 1}}));
        runTask(service.onClose());
    }
}

}  // namespace
}  // namespace ulvox::test
