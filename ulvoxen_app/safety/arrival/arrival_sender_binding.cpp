/*
 * Connects the arrival sender to the application by implementing its reach and carrier ports over
 * the transport, message and database services. The reach answers questions about the user,
 * contacts and groups at once from current state, while the carrier's sending and reading
 * operations are coroutines that wait for the service behind them. makeArrivalSender builds both
 * from the same inputs, adds the record store and passes everything to the service.
 * ArrivalSenderFeature holds that service only weakly and forwards the transport's resume to it.
 */
#include "ulvoxen_app/safety/arrival/arrival_sender_binding.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/safety/arrival/arrival_record_store.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::arrival {

namespace {

// The graph has no private message service (a composition test's own
// message service): nothing can be queued.
constexpr const char* kNoOutbox = "Private outbox unavailable";

// The list may hold null entries, which are skipped. A null result means that no group has this
// id, and callers test for it before use.
GroupRecord findGroup(const transport::TransportService& service, const std::string& groupId) {
    for (const auto& group : service.groupState().groups()) {
        if (group && group->id() == groupId) return group;
    }
    return nullptr;
}

// Answers are read from the transport at each call and nothing is cached, so two calls in a row
// can differ. The transport must be set, while the two functions may be empty.
class TransportArrivalReach final : public ArrivalReach {
public:
    explicit TransportArrivalReach(const ArrivalSenderBindingInputs& inputs)
        : m_transport(inputs.transport), m_userName(inputs.userName), m_canCommunicate(inputs.canCommunicate) {}

    ProtocolTime now() const override { return m_transport->now(); }
    std::string localMemberId() const override { return m_transport->groupEntries().localGroupMemberId(); }
    std::string userName() const override { return m_userName ? m_userName() : std::string(); }
    // Without a rights function the answer is no, so a binding that leaves it out cannot
    // communicate.
    bool canCommunicate() const override { return m_canCommunicate && m_canCommunicate(); }

    std::vector<PrivateTarget> knownContacts() const override {
        std::vector<PrivateTarget> targets;
        for (const auto& profile : m_transport->contactBook().knownContacts()) {
            // The try block sits inside the loop so that one unusable contact is left out without
            // losing the others.
            try {
                targets.emplace_back(profile.id, profile.name);
            } catch (const ArgumentError&) {
                // A contact whose id or name no target can hold is not offered.
            }
        }
        return targets;
    }
    bool contactBlocked(const std::string& contactId) const override {
        return m_transport->contactBook().blocked(contactId);
    }
    bool hasConversationConsent(const std::string& contactId) const override {
        return m_transport->contactBook().hasConversationConsent(contactId);
    }

    bool groupsReady() const override { return m_transport->groupState().groupsReady(); }
    bool groupQuarantined(const std::string& groupId) const override {
        const auto& groups = m_transport->groupState();
        // hasEngine is tested before the engine is touched. Without an engine the answer is false,
        // which says nothing about whether groups are ready.
        return groups.hasEngine() && groups.engine().quarantinedGroups().count(groupId) > 0;
    }
    bool groupPermitted(const std::string& groupId) const override {
        return m_transport->groupEntries().groupPermitted(groupId);
    }
    std::optional<ArrivalGroupView> group(const std::string& groupId) const override {
        const auto record = findGroup(*m_transport, groupId);
        if (!record) return std::nullopt;
        return view(*record);
    }
    std::vector<ArrivalGroupView> groups() const override {
        std::vector<ArrivalGroupView> views;
        for (const auto& record : m_transport->groupState().groups()) {
            if (record) views.push_back(view(*record));
        }
        return views;
    }

private:
    // Copies the fields into a snapshot that does not follow later changes to the group.
    // Membership is looked up in two places, the joined list and the roster, and the results are
    // kept apart because they can disagree.
    ArrivalGroupView view(const PrivateGroup& group) const {
        const auto local = localMemberId();
        ArrivalGroupView view;
        view.id = group.id();
        view.name = group.name();
        view.epoch = group.epoch();
        view.accepted = group.accepted;
        view.declined = group.declined;
        view.joinedByLocal = std::find(group.joined.begin(), group.joined.end(), local) != group.joined.end();
        view.rosterHasLocal = group.hasRosterEntry(local);
        // The own member is left out, so a group joined only by the user has nobody to reach. With
        // the user, one blocked member and one other unblocked member joined, the result is true.
        view.reachableMember = std::any_of(group.joined.begin(), group.joined.end(), [&](const std::string& member) {
            return member != local && !m_transport->contactBook().blocked(member);
        });
        return view;
    }

    std::shared_ptr<transport::TransportService> m_transport;
    std::function<std::string()> m_userName;
    std::function<bool()> m_canCommunicate;
};

// The coroutines take their arguments by value because they can suspend, and a reference to a
// caller's temporary could dangle by the time they continue. groupPostStatuses does not suspend
// and can take references.
class ApplicationArrivalCarrier final : public ArrivalCarrier {
public:
    explicit ApplicationArrivalCarrier(const ArrivalSenderBindingInputs& inputs)
        : m_transport(inputs.transport), m_messages(inputs.messages), m_database(inputs.database) {}

    QCoro::Task<std::string> queueControl(Message message, bool retryFailed) override {
        // The message service is optional. As this is a coroutine, the error reaches the caller
        // when the task is awaited, not at the call itself.
        if (!m_messages) throw StateError(kNoOutbox);
        PrivateControlOptions options;
        options.retryFailed = retryFailed;
        const auto queued = co_await m_messages->queueControl(std::move(message), std::move(options));
        co_return queued.uniqueId;
    }
    QCoro::Task<std::string> postGroup(std::string groupId, std::string text, std::int64_t expectedEpoch,
                                       ArrivalCheckIn arrival, std::string arrivalToken) override {
        GroupPostRequest request;
        request.groupId = std::move(groupId);
        request.text = std::move(text);
        // The epoch travels with the post, so the request states which epoch of the group the
        // check-in was meant for.
        request.expectedEpoch = expectedEpoch;
        request.arrival = std::move(arrival);
        request.arrivalToken = std::move(arrivalToken);
        co_return co_await m_transport->groupEntries().postGroup(std::move(request));
    }
    QCoro::Task<std::optional<Message>> readMessage(std::string uniqueId) override {
        // The temporary MessageRows lives until the end of the full expression, which includes the
        // wait, so it outlasts the read it started.
        co_return co_await MessageRows(*m_database).readMessageByUniqueId(std::move(uniqueId), true);
    }
    QCoro::Task<void> retryMessage(Message message) override {
        if (!m_messages) throw StateError(kNoOutbox);
        PrivateRetryOptions options;
        options.userInitiated = true;
        co_await m_messages->retryMessage(std::move(message), options);
    }
    QCoro::Task<void> retryGroupArrival(std::string groupId, std::string messageId, std::int64_t epoch) override {
        co_await m_transport->groupEngine().retryArrival(std::move(groupId), std::move(messageId), epoch);
    }
    // No value means that the group or the post was not found. An empty list means that the post
    // exists but holds no readable status, so callers must keep the two apart.
    std::optional<std::vector<std::string>> groupPostStatuses(const std::string& groupId,
                                                              const std::string& messageId) const override {
        const auto group = findGroup(*m_transport, groupId);
        if (!group) return std::nullopt;
        for (const auto& entry : group->messages) {
            if (!entry) continue;
            const auto* id = entry->get("id").text();
            // An entry whose id is missing or not text is passed over, and the first entry with
            // the wanted id decides the answer.
            if (id == nullptr || *id != messageId) continue;
            std::vector<std::string> statuses;
            if (const auto* map = entry->get("status").map()) {
                for (const auto& [member, status] : *map) {
                    // Only the status texts are returned, without the members they belong to, and
                    // a status that is not text is left out.
                    if (const auto* text = status.text()) statuses.push_back(*text);
                }
            }
            return statuses;
        }
        return std::nullopt;
    }
    QCoro::Task<void> recordLocalMessage(std::string contactId, std::optional<ProtocolTime> activityAt) override {
        co_await m_transport->recordLocalMessage(std::move(contactId), activityAt);
    }

private:
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<PrivateMessageService> m_messages;
    std::shared_ptr<DatabaseService> m_database;
};

}  // namespace

std::shared_ptr<ArrivalSenderService> makeArrivalSender(ArrivalSenderBindingInputs inputs) {
    ArrivalSenderService::Inputs sender;
    // The reach and the carrier copy what they need from the inputs, so both are built while the
    // inputs are still whole; only the warn function is moved out, and that happens afterwards.
    sender.reach = std::make_shared<TransportArrivalReach>(inputs);
    sender.carrier = std::make_shared<ApplicationArrivalCarrier>(inputs);
    sender.store = std::make_shared<FeatureArrivalRecords>(inputs.store);
    // This is a plain address obtained from the transport and owns nothing. The reach and the
    // carrier each hold a shared pointer that keeps the transport alive.
    sender.timers = &inputs.transport->timers();
    // Without a message service there are no updates to follow and the pointer is null.
    sender.updatedMessages = inputs.messages ? &inputs.messages->updatedMessages() : nullptr;
    sender.newToken = [] { return ArrivalSenderService::token(); };
    sender.warn = std::move(inputs.warn);
    return std::make_shared<ArrivalSenderService>(std::move(sender));
}

// Locking keeps the sender alive for the length of the call. If it is already gone, the resume
// does nothing.
void ArrivalSenderFeature::resume() {
    if (auto sender = m_sender.lock()) {
        // The pass reports its own failures; the registry's step does not wait.
        sender->resume();
    }
}

}  // namespace ulvox::arrival
