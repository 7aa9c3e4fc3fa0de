// What the arrival sender needs of the rest of the application, as narrow
// ports the composition binds (arrival_sender_binding.h) and tests fake:
//  - ArrivalReach: the protocol clock, the own member identifier, the user,
//    and who can be reached now (contacts and private groups);
//  - ArrivalCarrier: the private outbox and the group engine that carry a
//    check-in, and the stored messages that tell how far it went;
//  - ArrivalRecordStore: the sender's own records ("arrival_sender").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/model/private_target.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox::arrival {

// A private group as the sender judges it: what its target rules read.
struct ArrivalGroupView {
    std::string id;
    std::string name;
    std::int64_t epoch = 0;
    bool accepted = false;
    bool declined = false;
    // The own member is among the joined members, and the roster holds it.
    bool joinedByLocal = false;
    bool rosterHasLocal = false;
    // Some joined member other than the own one is not blocked.
    bool reachableMember = false;
};

class ArrivalReach {
public:
    virtual ~ArrivalReach() = default;

    virtual ProtocolTime now() const = 0;
    virtual std::string localMemberId() const = 0;
    virtual std::string userName() const = 0;
    virtual bool canCommunicate() const = 0;

    // Every known contact, in the transport's order.
    virtual std::vector<PrivateTarget> knownContacts() const = 0;
    virtual bool contactBlocked(const std::string& contactId) const = 0;
    virtual bool hasConversationConsent(const std::string& contactId) const = 0;

    virtual bool groupsReady() const = 0;
    // The engine holds the group back (its stored data did not restore).
    virtual bool groupQuarantined(const std::string& groupId) const = 0;
    // The contact-access rules allow the group.
    virtual bool groupPermitted(const std::string& groupId) const = 0;
    // None for a group the engine does not hold.
    virtual std::optional<ArrivalGroupView> group(const std::string& groupId) const = 0;
    // The private groups of the transport's list, in its order.
    virtual std::vector<ArrivalGroupView> groups() const = 0;
};

class ArrivalCarrier {
public:
    virtual ~ArrivalCarrier() = default;

    // Queues the private control message carrying the check-in and answers
    // its unique id.
    virtual QCoro::Task<std::string> queueControl(Message message, bool retryFailed) = 0;
    // Posts the check-in to the group at that epoch; the post's message id.
    virtual QCoro::Task<std::string> postGroup(std::string groupId, std::string text, std::int64_t expectedEpoch,
                                               ArrivalCheckIn arrival, std::string arrivalToken) = 0;
    virtual QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) = 0;
    // Sends a failed private message again, as the user asked.
    virtual QCoro::Task<void> retryMessage(Message message) = 0;
    virtual QCoro::Task<void> retryGroupArrival(std::string groupId, std::string messageId, std::int64_t epoch) = 0;
    // The member statuses ("delivered", "read", "failed", ...) of an own
    // post; none when the group holds no post of that id.
    virtual std::optional<std::vector<std::string>> groupPostStatuses(const std::string& groupId,
                                                                      const std::string& messageId) const = 0;
    // Keeps an unverified contact's recognition alive after the activity.
    virtual QCoro::Task<void> recordLocalMessage(std::string contactId, std::optional<ProtocolTime> activityAt) = 0;
};

class ArrivalRecordStore {
public:
    static constexpr const char* kNameSpace = "arrival_sender";

    virtual ~ArrivalRecordStore() = default;

    // Oldest update first.
    virtual QCoro::Task<std::vector<FeatureRecord>> list() = 0;
    virtual QCoro::Task<void> put(std::string id, std::string data) = 0;
    // The deletes, then the upserts, in one transaction.
    virtual QCoro::Task<void> commit(FeatureUpserts upserts, FeatureDeletes deletes) = 0;
};

}  // namespace ulvox::arrival
