// The watcher side's test fixture: a history database of its own with a
// feature store over it, access facts a test sets, a boot clock and a
// native channel that a test moves and answers, all on virtual time, and
// the alarm, inbox and ingress built over them as the installer builds them.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_inbox_service.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_ingress_service.h"
#include "ulvoxen_app/safety/arrival_watch/platform_arrival_alarm.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
class DatabaseService;
class FeatureStore;
}  // namespace ulvox

namespace ulvox::arrival::test {

inline constexpr const char* kLocal = "member-me";

class FakeFacts final : public ArrivalAccessFacts {
public:
    bool mayKeepAlarms() const override { return mayKeep; }
    bool contactsRestricted() const override { return restricted; }
    bool authorizedContact(const std::string& author) const override { return authorized.count(author) > 0; }
    bool blacklisted(const std::string& author) const override { return blocked.count(author) > 0; }
    bool showsProfile(const std::string& author) const override { return hiddenProfiles.count(author) == 0; }
    bool contentHidden(const std::string& contentId) const override { return hiddenContent.count(contentId) > 0; }
    bool knownIdentity(const std::string& author) const override { return unknown.count(author) == 0; }
    bool groupsReady() const override { return ready; }
    bool groupQuarantined(const std::string& groupId) const override { return quarantined.count(groupId) > 0; }
    bool contactRestrictionSelected() const override { return restrictionSelected; }
    bool groupPermitted(const std::string& groupId) const override { return refusedGroups.count(groupId) == 0; }
    std::optional<ArrivalGroupStanding> group(const std::string& groupId, const std::string& author) const override;

    bool mayKeep = true;
    bool restricted = false;
    bool restrictionSelected = false;
    bool ready = true;
    std::set<std::string> authorized, blocked, hiddenProfiles, hiddenContent, unknown, quarantined, refusedGroups;
    // Groups by id; a standing names the author it was made for, every other
    // author is no member.
    std::map<std::string, std::pair<std::string, ArrivalGroupStanding>> groups;

    // A group both the local member and `author` joined.
    void addGroup(const std::string& groupId, const std::string& author);
};

class FakeBootClock final : public BootClock {
public:
    explicit FakeBootClock(VirtualTimerFactory& timers) : m_timers(timers) {}
    std::string bootId() const override { return boot; }
    std::chrono::microseconds sinceBoot() const override {
        return std::chrono::hours(5) + m_timers.now() + suspended;
    }

    std::string boot = "boot-1";
    // Time the machine slept: the boot clock counts it, the timers do not.
    std::chrono::microseconds suspended{0};

private:
    VirtualTimerFactory& m_timers;
};

class FakeChannel final : public ArrivalAlarmChannel {
public:
    struct Call {
        std::string method;
        ValueMap arguments;
    };
    QCoro::Task<Value> invoke(std::string method, ValueMap arguments) override;

    std::vector<Call> calls;
    // The answer of each method; an absent one answers null.
    std::map<std::string, Value> answers;
    bool fail = false;
};

class ArrivalWatchTest : public ulvox::test::StorageTest {
protected:
    ArrivalWatchTest();
    ~ArrivalWatchTest() override;
    void SetUp() override;
    void TearDown() override;

    template <typename T>
    T run(QCoro::Task<T> task) {
        return ulvox::test::runTask(std::move(task));
    }
    void settle() { VirtualTimerFactory::settle(); }
    void advance(std::chrono::milliseconds duration);
    // Waits for the background work running now (a drain, a refresh) to
    // end; false when none runs.
    bool finish(const std::optional<SharedResult<void>>& running);

    ProtocolTime now() const { return start + timers.now() + offset; }

    // A desktop alarm over the feature store's ledger (a new process when
    // one ran before), showing into `shown`.
    std::shared_ptr<PlatformArrivalAlarm> makeAlarm(AlarmPlatform platform = AlarmPlatform::desktop);
    // The inbox over the store and `alarm` (made when none), loaded.
    std::shared_ptr<ArrivalInboxService> makeInbox(bool init = false);
    std::shared_ptr<ArrivalIngressService> makeIngress(bool init = false);
    // Closes the inbox and ingress, as the application does when it quits.
    void closeAll();

    static std::string checkInId(int number);
    static ArrivalCheckIn checkIn(int number, std::int64_t revision = 0, std::int64_t seconds = 600,
                                  ArrivalState state = ArrivalState::active);
    static ArrivalOrigin privateOrigin(const std::string& author, const std::string& messageId = "m-1");
    static ArrivalOrigin groupOrigin(const std::string& author, const std::string& groupId,
                                     const std::string& postId = "p-1");
    // An ingress row as a stored message writes it.
    void queue(const ArrivalOrigin& origin, const ArrivalCheckIn& update);
    std::vector<std::string> ingressRows();
    std::vector<std::string> inboxRows();

    VirtualTimerFactory timers;
    ProtocolTime start = ProtocolTime(std::chrono::seconds(1'800'000'000));
    std::chrono::microseconds offset{0};
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<FakeFacts> facts = std::make_shared<FakeFacts>();
    std::shared_ptr<ArrivalAccessPolicy> policy = std::make_shared<ArrivalAccessPolicy>(facts);
    std::shared_ptr<FakeBootClock> bootClock = std::make_shared<FakeBootClock>(timers);
    std::shared_ptr<FakeChannel> channel = std::make_shared<FakeChannel>();
    std::shared_ptr<PlatformArrivalAlarm> alarm;
    std::shared_ptr<ArrivalInboxService> inbox;
    std::shared_ptr<ArrivalIngressService> ingress;
    std::vector<std::optional<Value>> shown;
    int showFailures = 0;
    std::vector<std::string> warnings;
};

}  // namespace ulvox::arrival::test
