// A traveller's device killed while it stages and sends a trip: a child
// creates a check-in for four contacts and a group, extends it, confirms it
// and resumes after each step, and dies at a chosen statement of its history.
// After the next start every arrival record reads, the resume that follows
// sends what was left, every queued delivery has its message, and no target
// holds two messages of one revision: a delivery admitted again after the
// kill is carried under the same token (the private message's unique id,
// the group post's arrival token), so the outbox keeps one copy.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "road_tests/deferred_kill_test_support.h"
#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/arrival/arrival_record_store.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox {
namespace arrival_sender_kill_test {
namespace {

using std::chrono::minutes;
using test::runTask;

constexpr const char* kMe = "member-me";
constexpr const char* kOutbox = "kill_outbox";
constexpr std::int64_t kKillSpread = 24;
const ProtocolTime kStart = ProtocolTime(std::chrono::seconds(1'800'000'000));

class KillReach final : public arrival::ArrivalReach {
public:
    ProtocolTime now() const override { return kStart; }
    std::string localMemberId() const override { return kMe; }
    std::string userName() const override { return "Ann"; }
    bool canCommunicate() const override { return true; }
    std::vector<PrivateTarget> knownContacts() const override { return {}; }
    bool contactBlocked(const std::string&) const override { return false; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    std::optional<arrival::ArrivalGroupView> group(const std::string& groupId) const override {
        arrival::ArrivalGroupView view;
        view.id = groupId;
        view.name = "Hikers";
        view.epoch = 1;
        view.accepted = view.joinedByLocal = view.rosterHasLocal = view.reachableMember = true;
        return view;
    }
    std::vector<arrival::ArrivalGroupView> groups() const override { return {}; }
};

// The outbox and the group posts as rows of the same history, each under
// the id it is carried by, so a kill can fall between a message's write and
// its delivery's.
class KillCarrier final : public arrival::ArrivalCarrier {
public:
    explicit KillCarrier(std::shared_ptr<FeatureStore> store) : m_store(std::move(store)) {}

    QCoro::Task<std::string> queueControl(Message message, bool) override {
        co_await m_store->put(kOutbox, message.uniqueId, row(message.toDeviceId, *message.arrival));
        co_return message.uniqueId;
    }
    QCoro::Task<std::string> postGroup(std::string groupId, std::string, std::int64_t, ArrivalCheckIn arrival,
                                       std::string arrivalToken) override {
        co_await m_store->put(kOutbox, "post-" + arrivalToken, row("group:" + groupId, arrival));
        co_return "post-" + arrivalToken;
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        const auto stored = co_await m_store->read(kOutbox, uniqueId);
        if (!stored) co_return std::nullopt;
        Message message;
        message.sent = true;
        message.uniqueId = uniqueId;
        message.status = MessageStatus::sending;
        co_return message;
    }
    QCoro::Task<void> retryMessage(Message) override { co_return; }
    QCoro::Task<void> retryGroupArrival(std::string, std::string, std::int64_t) override { co_return; }
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string&, const std::string&) const override {
        return std::vector<std::string>{"sending"};
    }
    QCoro::Task<void> recordLocalMessage(std::string, std::optional<ProtocolTime>) override { co_return; }

private:
    static std::string row(const std::string& to, const ArrivalCheckIn& arrival) {
        return toJsonText(Value(ValueMap{{Value("to"), Value(to)},
                                         {Value("checkIn"), Value(arrival.id())},
                                         {Value("revision"), Value(arrival.revision())}}));
    }

    std::shared_ptr<FeatureStore> m_store;
};

// One device's sender over a history.
struct Traveller {
    explicit Traveller(HistoryDatabaseOptions options) : database(std::move(options), [] { return kStart; }) {
        runTask(database.open());
        store = std::make_shared<FeatureStore>(database);
        arrival::ArrivalSenderService::Inputs inputs;
        inputs.reach = std::make_shared<KillReach>();
        inputs.carrier = std::make_shared<KillCarrier>(store);
        inputs.store = std::make_shared<arrival::FeatureArrivalRecords>(store);
        inputs.timers = &timers;
        inputs.warn = [](const std::string&) {};
        sender = std::make_shared<arrival::ArrivalSenderService>(std::move(inputs));
        runTask(test::awaitResult(sender->ready()));
    }

    ~Traveller() {
        try {
            runTask(sender->onClose());
        } catch (const std::exception& error) {
            ADD_FAILURE() << "closing the sender: " << error.what();
        }
        sender.reset();
        try {
            runTask(database.closeAndWait());
        } catch (...) {
            // A store that does not close still releases its connection.
        }
    }

    void resume() { runTask(test::awaitResult(sender->resume())); }

    VirtualTimerFactory timers;
    DatabaseService database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<arrival::ArrivalSenderService> sender;
};

std::string textFor(const ArrivalCheckIn& checkIn) {
    return "Arriving, revision " + std::to_string(checkIn.revision());
}

std::vector<PrivateTarget> targets() {
    return {PrivateTarget("c0", "Bo"), PrivateTarget("c1", "Cy"), PrivateTarget("c2", "Di"), PrivateTarget("c3", "Ed"),
            PrivateTarget("g1", "Hikers", 1)};
}

class ArrivalSenderKillTest : public test::AsyncTest {
protected:
    // The child: the whole trip, reporting the kill points it passed.
    static void travelUntilKilled(const std::filesystem::path& folder, int channel) {
        Traveller traveller(test::killHistoryOptions(folder));
        auto& sender = *traveller.sender;
        runTask(sender.create(minutes(30), "", targets(), &textFor));
        traveller.resume();
        runTask(sender.extend(minutes(15), &textFor));
        traveller.resume();
        runTask(sender.finish(ArrivalState::confirmed, &textFor));
        traveller.resume();
        test::tellKillReport(channel, test::KillPoints::passed.load());
    }

    // After the next start: everything reads, the resume sends what is left,
    // and each target holds one message of each revision at most.
    static void expectSoundTrip(const std::filesystem::path& folder, bool finished) {
        {
            Traveller traveller(encryptedHistoryOptions((folder / "history.db").string(), test::historyKey()));
            const auto records = runTask(traveller.store->list(arrival::ArrivalRecordStore::kNameSpace));
            const auto loaded = arrival::readArrivalRecords(records, kMe, kStart);
            EXPECT_TRUE(loaded.refused.empty()) << loaded.refused.size() << " records do not read";
            EXPECT_EQ(traveller.sender->unreadableRecords().value(), 0);
            traveller.resume();
            const auto plan = traveller.sender->currentPlan().value();
            if (finished) {
                ASSERT_TRUE(plan.has_value());
                EXPECT_EQ(plan->watch().update().state(), ArrivalState::confirmed);
            }
            const auto outbox = runTask(traveller.store->list(kOutbox));
            std::set<std::string> carried;
            std::map<std::string, int> perRevision;
            for (const auto& row : outbox) {
                carried.insert(row.id);
                const auto value = parseJson(row.data);
                const auto key = *value.map()->get("to").text() + "/" + *value.map()->get("checkIn").text() + "/" +
                                 std::to_string(*value.map()->get("revision").integer());
                EXPECT_EQ(++perRevision[key], 1) << "two messages of one revision to one target: " << key;
            }
            for (const auto& delivery : traveller.sender->deliveries().value()) {
                // Nothing is left pending once the resume has run.
                EXPECT_NE(delivery.state(), ArrivalDeliveryState::pending) << delivery.token();
                if (delivery.state() == ArrivalDeliveryState::queued) {
                    EXPECT_TRUE(carried.count(*delivery.messageId())) << "queued without its message";
                }
            }
            if (plan) {
                // The plan's latest revision is on its way to every target.
                std::set<std::string> sent;
                for (const auto& delivery : traveller.sender->deliveries().value()) {
                    if (delivery.update() == plan->watch().update()) sent.insert(delivery.target().key());
                }
                EXPECT_EQ(sent.size(), plan->targets().size());
            }
        }
        test::expectHistorySound(folder);
    }

    static void runChild(const std::filesystem::path& folder, std::int64_t killAt, std::optional<std::int64_t>& points,
                         test::KillPointRun& outcome) {
        std::filesystem::create_directories(folder);
        test::runToKillPoint(
            killAt, [&](int channel) { travelUntilKilled(folder, channel); },
            [&points](std::int64_t word) { points = word; }, outcome);
    }

    test::TemporaryFolder folders;
};

TEST_F(ArrivalSenderKillTest, ATravellerKilledWhileStagingOrSendingKeepsEveryRecordAndSendsEachRevisionOnce) {
    if (!test::inFreshKillProcess(
            "ArrivalSenderKillTest.ATravellerKilledWhileStagingOrSendingKeepsEveryRecordAndSendsEachRevisionOnce")) {
        return;
    }
    std::optional<std::int64_t> points;
    test::KillPointRun whole;
    const auto first = folders.path() / "whole";
    ASSERT_NO_FATAL_FAILURE(runChild(first, 0, points, whole));
    ASSERT_FALSE(whole.killed);
    ASSERT_TRUE(points.has_value());
    ASSERT_NO_FATAL_FAILURE(expectSoundTrip(first, true));

    for (const std::int64_t point : test::spreadKillPoints(*points, kKillSpread)) {
        SCOPED_TRACE("kill point " + std::to_string(point) + " of " + std::to_string(*points));
        const auto folder = folders.path() / ("kill-" + std::to_string(point));
        std::optional<std::int64_t> reported;
        test::KillPointRun killed;
        ASSERT_NO_FATAL_FAILURE(runChild(folder, point, reported, killed));
        EXPECT_TRUE(killed.killed || point == *points);
        ASSERT_NO_FATAL_FAILURE(expectSoundTrip(folder, reported.has_value()));
    }
}

}  // namespace
}  // namespace arrival_sender_kill_test
}  // namespace ulvox
