// The few fakes a real arrival sender needs in the runtime's tests: a reach
// of a few contacts and no group, a carrier that keeps what it queued, and
// the sender's records in memory.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/safety/arrival/arrival_sender_ports.h"

namespace ulvox::arrival::test {

// Says yes to every question of permission, so a trip can be refused here for its contacts alone.
// Tests change the two public members, and the next question sees the change.
class SenderReach final : public ArrivalReach {
public:
    // The clock is called anew for each now(), so advancing virtual time is seen at once. It must
    // not outlive the fixture whose time it reads.
    explicit SenderReach(std::function<ProtocolTime()> clock) : m_clock(std::move(clock)) {}
    ProtocolTime now() const override { return m_clock(); }
    std::string localMemberId() const override { return "member-me"; }
    std::string userName() const override { return "Me"; }
    bool canCommunicate() const override { return true; }
    std::vector<PrivateTarget> knownContacts() const override { return contacts; }
    // Blocking is kept apart from the contact list: a blocked contact still appears in
    // knownContacts, and the caller has to ask both.
    bool contactBlocked(const std::string& contactId) const override { return blocked.count(contactId) > 0; }
    bool hasConversationConsent(const std::string&) const override { return true; }
    bool groupsReady() const override { return true; }
    bool groupQuarantined(const std::string&) const override { return false; }
    bool groupPermitted(const std::string&) const override { return true; }
    // No group exists although groupsReady and groupPermitted say yes, so a lookup by id finds
    // nothing.
    std::optional<ArrivalGroupView> group(const std::string&) const override { return std::nullopt; }
    std::vector<ArrivalGroupView> groups() const override { return {}; }

    std::vector<PrivateTarget> contacts;
    std::set<std::string> blocked;

private:
    std::function<ProtocolTime()> m_clock;
};

// Keeps queued control messages and nothing else. No method changes a message once it is in, so a
// delivery stays open for as long as a test looks at it.
class SenderCarrier final : public ArrivalCarrier {
public:
    // The fake ignores retryFailed and treats a first and a repeated call alike.
    QCoro::Task<std::string> queueControl(Message message, bool retryFailed) override;
    QCoro::Task<std::string> postGroup(std::string groupId, std::string text, std::int64_t expectedEpoch,
                                       ArrivalCheckIn arrival, std::string arrivalToken) override;
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override;
    QCoro::Task<void> retryMessage(Message message) override;
    QCoro::Task<void> retryGroupArrival(std::string groupId, std::string messageId, std::int64_t epoch) override;
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string& groupId,
                                                              const std::string& messageId) const override;
    QCoro::Task<void> recordLocalMessage(std::string contactId, std::optional<ProtocolTime> activityAt) override;

    // Queued messages by unique id, all still sending.
    std::map<std::string, Message> messages;
};

// Whoever holds this object holds the sender's saved state: a second sender built over the same
// instance finds what the first one wrote, which is how a restart is played.
class SenderRecords final : public ArrivalRecordStore {
public:
    QCoro::Task<std::vector<FeatureRecord>> list() override;
    QCoro::Task<void> put(std::string id, std::string data) override;
    QCoro::Task<void> commit(FeatureUpserts upserts, FeatureDeletes deletes) override;

    // Data by record id. The map is ordered, so list returns the records sorted by id and not in
    // the order they were written.
    std::map<std::string, std::string> records;
};

}  // namespace ulvox::arrival::test
