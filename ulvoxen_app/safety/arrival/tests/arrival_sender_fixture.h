// The arrival sender's test fixture: a reach whose contacts and groups a
// test sets, a carrier that keeps the messages and posts it was handed (and
// fails where told), a record store in memory that fails where told, all on
// virtual time, and a service built over them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_service.h"
#include "ulvoxen_app/transport_service/ports/private_message_stream.h"

namespace ulvox::arrival::test {

inline constexpr const char* kMe = "member-me";

struct FakeContact {
    std::string name;
    bool blocked = false;
    bool consent = true;
};

class FakeReach final : public ArrivalReach {
public:
    explicit FakeReach(VirtualTimerFactory& timers) : m_timers(timers) {}

    ProtocolTime now() const override { return start + m_timers.now() + offset; }
    std::string localMemberId() const override { return local; }
    std::string userName() const override { return user; }
    bool canCommunicate() const override { return communicate; }
    std::vector<PrivateTarget> knownContacts() const override;
    bool contactBlocked(const std::string& contactId) const override;
    bool hasConversationConsent(const std::string& contactId) const override;
    bool groupsReady() const override { return ready; }
    bool groupQuarantined(const std::string& groupId) const override { return quarantined.count(groupId) > 0; }
    bool groupPermitted(const std::string& groupId) const override { return !refused.count(groupId); }
    std::optional<ArrivalGroupView> group(const std::string& groupId) const override;
    std::vector<ArrivalGroupView> groups() const override;

    // A group the own member joined with one other member, at epoch 1.
    ArrivalGroupView& addGroup(const std::string& id, std::int64_t epoch = 1);

    ProtocolTime start = ProtocolTime(std::chrono::seconds(1'800'000'000));
    std::chrono::microseconds offset{0};
    std::string local = kMe;
    std::string user = "Ann";
    bool communicate = true;
    bool ready = true;
    std::vector<std::pair<std::string, FakeContact>> contacts;
    std::set<std::string> quarantined;
    std::set<std::string> refused;
    std::vector<ArrivalGroupView> groupList;

private:
    VirtualTimerFactory& m_timers;
};

class FakeCarrier final : public ArrivalCarrier {
public:
    QCoro::Task<std::string> queueControl(Message message, bool retryFailed) override;
    QCoro::Task<std::string> postGroup(std::string groupId, std::string text, std::int64_t expectedEpoch,
                                       ArrivalCheckIn arrival, std::string arrivalToken) override;
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override;
    QCoro::Task<void> retryMessage(Message message) override;
    QCoro::Task<void> retryGroupArrival(std::string groupId, std::string messageId, std::int64_t epoch) override;
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string& groupId,
                                                              const std::string& messageId) const override;
    QCoro::Task<void> recordLocalMessage(std::string contactId, std::optional<ProtocolTime> activityAt) override;

    // The stored private messages by unique id; queueControl adds them as
    // sending, or keeps one already there (a repeated admission).
    std::map<std::string, Message> messages;
    // Group posts by message id ("post-" and the arrival token): the check-in
    // and the member statuses.
    struct Post {
        std::string groupId;
        ArrivalCheckIn arrival;
        std::vector<std::string> statuses;
    };
    std::map<std::string, Post> posts;
    std::vector<std::string> queued;
    std::vector<std::string> retried;
    std::vector<std::string> groupRetries;
    std::vector<std::string> recorded;
    // Admissions to these targets fail.
    std::set<std::string> failingTargets;
    // Private admissions wait for it.
    SharedResult<void> hold = SharedResult<void>::completed();
};

class FakeRecordStore final : public ArrivalRecordStore {
public:
    QCoro::Task<std::vector<FeatureRecord>> list() override;
    QCoro::Task<void> put(std::string id, std::string data) override;
    QCoro::Task<void> commit(FeatureUpserts upserts, FeatureDeletes deletes) override;

    // In the order of their first write.
    std::vector<FeatureRecord> records;
    std::map<std::string, int> writes;
    bool failList = false;
    bool failCommit = false;
    // Puts of these ids fail; "*" fails every put.
    std::set<std::string> failPuts;

    const FeatureRecord* find(const std::string& id) const;
    void set(const std::string& id, const std::string& data);
};

class ArrivalSenderTest : public ulvox::test::AsyncTest {
protected:
    ArrivalSenderTest();
    ~ArrivalSenderTest() override;

    // A service over the fakes, loaded (not initialised: no timer, no
    // automatic resume) unless `init`.
    std::shared_ptr<ArrivalSenderService> makeService(bool init = false);
    void close();
    // Tokens t000000000000000000000N in order.
    std::string nextToken();
    static std::string tokenNumber(int number);

    PrivateTarget contact(const std::string& id);
    PrivateTarget groupTarget(const std::string& id, std::int64_t epoch = 1);
    std::vector<PrivateTarget> contacts(int count);
    static std::string textFor(const ArrivalCheckIn& checkIn);
    ArrivalSenderService::TextFor fallback() const { return &ArrivalSenderTest::textFor; }

    ArrivalDelivery delivery(const std::string& token, const PrivateTarget& target, ArrivalDeliveryState state,
                             std::optional<std::string> messageId = std::nullopt,
                             std::optional<ProtocolTime> created = std::nullopt);
    void storeDelivery(const ArrivalDelivery& delivery, const std::string& owner = kMe);
    std::optional<ArrivalDelivery> deliveryOf(const std::string& token) const;

    std::shared_ptr<FakeReach> reach;
    std::shared_ptr<FakeCarrier> carrier;
    std::shared_ptr<FakeRecordStore> store;
    PrivateMessageStream updates;
    std::vector<std::string> warnings;
    std::shared_ptr<ArrivalSenderService> service;
    int tokens = 0;
};

}  // namespace ulvox::arrival::test
