// The SOS sender on fakes: an in-memory record store that can fail its next
// listings or commits, and a host whose contacts, groups, clock and
// delivery the test sets, recording every hand-over.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"

namespace ulvox::test {

class MemorySosRecords final : public sos::SosRecordStore {
public:
    QCoro::Task<std::vector<sos::StoredSosRecord>> list(std::string nameSpace) override;
    QCoro::Task<void> commit(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                             std::vector<std::string> deletes) override;
    QCoro::Task<void> commitGuarded(std::string nameSpace, std::vector<std::pair<std::string, std::string>> upserts,
                                    std::vector<std::string> deletes, AdmissionCheck check) override;

    void put(const std::string& nameSpace, const std::string& id, const std::string& data);
    std::optional<std::string> get(const std::string& nameSpace, const std::string& id) const;
    std::size_t count(const std::string& nameSpace) const;

    // While set, commits wait for it.
    std::optional<SharedResult<void>> hold;
    int failLists = 0;
    int failCommits = 0;
    int commits = 0;

private:
    struct Row {
        std::string data;
        std::int64_t sequence = 0;
    };
    std::map<std::string, std::map<std::string, Row>> m_rows;
    std::int64_t m_sequence = 0;
};

struct FakeGroup {
    sos::SosGroupView view;
    std::set<std::string> posts;
};

class FakeSosHost : public sos::SosSenderHost {
public:
    ProtocolTime now() const override { return clock; }
    std::string newToken() override;
    std::string localDeviceId() const override { return device; }
    std::string ownPublicId() const override { return publicId; }
    std::string groupSigningDigest() const override { return std::string(64, 'd'); }
    std::string authorName() const override { return author; }
    bool canCommunicate() const override { return communicate; }
    std::vector<std::string> safetyGroups() const override { return safety; }
    bool contactsRestricted() const override { return restricted; }
    std::vector<PrivateTarget> knownContacts() const override;
    bool contactBlocked(const std::string& id) const override { return blocked.contains(id); }
    bool hasConversationConsent(const std::string& id) const override { return consented.contains(id); }
    bool hasVerifiedIdentity(const std::string& id) const override { return verified.contains(id); }
    bool isAuthorizedContact(const std::string& id) const override { return authorized.contains(id); }
    bool groupsStarted() const override { return started; }
    bool groupsAvailable() const override { return available; }
    bool groupQuarantined(const std::string& id) const override { return quarantined.contains(id); }
    std::optional<sos::SosGroupView> group(const std::string& id) const override;
    std::vector<sos::SosGroupView> groups() const override;
    bool groupHoldsPost(const std::string& groupId, const std::string& postId) const override;
    std::string publicSosAlias() const override { return "alias"; }
    bool holdsOwnAreaPost(const std::string& postId) const override { return areaPosts.contains(postId); }
    QCoro::Task<void> queueControl(sos::SosControlMessage control) override;
    QCoro::Task<void> recordActivity(std::string contactId, ProtocolTime at) override;
    QCoro::Task<void> postGroup(sos::SosGroupPost post) override;
    QCoro::Task<void> publishSos(sos::SosPublicCopy copy) override;
    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status,
                                        std::string updateId) override;
    QCoro::Task<std::optional<Message>> readPrivateMessage(std::string uniqueId) override;
    bool beaconReachable(const std::string& id) const override { return beaconRoutes.contains(id); }
    QCoro::Task<void> sendBeaconSos(Message message, SharedResult<void> cancelled, AdmissionCheck current,
                                    ProtocolTime expiresAt, std::string fingerprint) override;

    // A contact known, consented and unblocked.
    void addContact(const std::string& id, bool isVerified = false);
    // A group this device joined with `others` other unblocked members.
    void addGroup(const std::string& id, std::int64_t epoch = 1, std::size_t others = 2);

    ProtocolTime clock{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    std::string device = "device-me";
    std::string publicId = "public-me";
    std::string author = "Ada";
    bool communicate = true;
    bool restricted = false;
    bool started = true;
    bool available = true;
    std::vector<std::string> safety;
    std::vector<PrivateTarget> contacts;
    std::set<std::string> blocked, consented, verified, authorized, quarantined, areaPosts;
    std::map<std::string, FakeGroup> groupsById;
    std::vector<std::string> groupOrder;
    // Messages the outbox holds, by unique id; queueing one stores it.
    std::map<std::string, Message> history;
    std::vector<sos::SosControlMessage> queued;
    std::vector<sos::SosGroupPost> posts;
    std::vector<sos::SosPublicCopy> published;
    std::vector<std::string> areaUpdates;
    std::vector<std::pair<std::string, ProtocolTime>> activity;
    // The next hand-overs of each kind fail.
    int failQueues = 0;
    int failPosts = 0;
    // The beacon path: contacts with a route, the messages sent, and a send
    // that waits until its cancellation when held.
    std::set<std::string> beaconRoutes;
    std::vector<Message> beaconSent;
    bool holdBeaconSends = false;
    int beaconSendsWaiting = 0;
    // Whether a queued message's admission check is asked (and honoured).
    bool askAdmission = true;
    int tokens = 0;
};

class SosSenderTest : public AsyncTest {
protected:
    void TearDown() override;

    // A service over the fakes, initialized (loaded and resumed once).
    sos::SosSenderService& open();
    // Closes the service (if open) and opens a new one over the same records.
    sos::SosSenderService& reopen();
    void close();

    PrivateTarget contact(const std::string& id) const { return PrivateTarget(id, "Name " + id); }
    PrivateTarget group(const std::string& id, std::int64_t epoch = 1) const {
        return PrivateTarget(id, "Group " + id, epoch);
    }
    sos::SosDispatchRequest request(std::vector<PrivateTarget> targets, bool nearby = false,
                                    std::string text = "SOS\nhelp") const;
    SosBatch dispatch(std::vector<PrivateTarget> targets, bool nearby = false);
    // Runs one resumption pass to its end.
    void resume();
    // A stored batch record as another run left it.
    void plantBatch(const SosBatch& batch, const std::string& owner = "public-me");
    void plantWork(const PendingSos& work, const std::string& owner = "device-me");
    PendingSos work(const std::string& id, PrivateTarget target, ProtocolTime created) const;
    std::optional<SosBatch> storedBatch(const std::string& id) const;
    // A valid batch of one job per target, made at `created`.
    SosBatch makeBatch(std::vector<PrivateTarget> targets, ProtocolTime created, bool nearby = false);

    MemorySosRecords records;
    FakeSosHost host;
    std::unique_ptr<sos::SosSenderService> service;
};

}  // namespace ulvox::test
