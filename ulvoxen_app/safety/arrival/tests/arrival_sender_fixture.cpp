#include "ulvoxen_app/safety/arrival/tests/arrival_sender_fixture.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/arrival/arrival_sender_records.h"

namespace ulvox::arrival::test {

// --- reach ---------------------------------------------------------------------------

std::vector<PrivateTarget> FakeReach::knownContacts() const {
    // Blocked contacts and those without consent are listed too; the two queries below are what
    // tells them apart.
    std::vector<PrivateTarget> targets;
    for (const auto& [id, contact] : contacts) targets.emplace_back(id, contact.name);
    return targets;
}

bool FakeReach::contactBlocked(const std::string& contactId) const {
    for (const auto& [id, contact] : contacts) {
        if (id == contactId) return contact.blocked;
    }
    // An unknown contact counts as not blocked but, in the next method, as without consent, so
    // consent is the answer that rules it out.
    return false;
}

bool FakeReach::hasConversationConsent(const std::string& contactId) const {
    for (const auto& [id, contact] : contacts) {
        if (id == contactId) return contact.consent;
    }
    return false;
}

std::optional<ArrivalGroupView> FakeReach::group(const std::string& groupId) const {
    for (const auto& view : groupList) {
        if (view.id == groupId) return view;
    }
    return std::nullopt;
}

std::vector<ArrivalGroupView> FakeReach::groups() const { return groupList; }

// Each condition starts out as met, so a test can switch off just the one it is about through the
// returned reference. That reference points into the list, and adding another group may invalidate
// it.
ArrivalGroupView& FakeReach::addGroup(const std::string& id, std::int64_t epoch) {
    ArrivalGroupView view;
    view.id = id;
    view.name = "Group " + id;
    view.epoch = epoch;
    view.accepted = true;
    view.joinedByLocal = true;
    view.rosterHasLocal = true;
    view.reachableMember = true;
    groupList.push_back(view);
    return groupList.back();
}

// --- carrier -------------------------------------------------------------------------

QCoro::Task<std::string> FakeCarrier::queueControl(Message message, bool) {
    // The gate is copied before the wait, so a test may replace "hold" while this call is
    // suspended. The failure switch is read after the wait and can still be changed in the
    // meantime.
    const auto gate = hold;
    co_await gate;
    if (failingTargets.count("contact:" + message.toDeviceId)) throw StateError("Outbox unavailable");
    queued.push_back(message.uniqueId);
    // Each call is listed in "queued", but a message already known keeps its entry. Queuing the
    // same id twice therefore does not put a later status back to sending.
    if (!messages.count(message.uniqueId)) {
        message.status = MessageStatus::sending;
        messages.emplace(message.uniqueId, message);
    }
    co_return message.uniqueId;
}

QCoro::Task<std::string> FakeCarrier::postGroup(std::string groupId, std::string, std::int64_t, ArrivalCheckIn arrival,
                                                std::string arrivalToken) {
    if (failingTargets.count("group:" + groupId)) throw StateError("Group unavailable");
    // The id follows from the token alone, so posting the same delivery again returns the same id
    // and leaves the first post and its statuses in place.
    const auto id = "post-" + arrivalToken;
    if (!posts.count(id)) posts.emplace(id, Post{groupId, std::move(arrival), {"sending"}});
    co_return id;
}

QCoro::Task<std::optional<Message>> FakeCarrier::readMessage(std::string uniqueId) {
    const auto found = messages.find(uniqueId);
    if (found == messages.end()) co_return std::nullopt;
    co_return std::optional<Message>(found->second);
}

QCoro::Task<void> FakeCarrier::retryMessage(Message message) {
    retried.push_back(message.uniqueId);
    // The message must have been queued before: at() throws for an unknown id, by which time the
    // retry is already listed.
    messages.at(message.uniqueId).status = MessageStatus::sending;
    co_return;
}

QCoro::Task<void> FakeCarrier::retryGroupArrival(std::string, std::string messageId, std::int64_t) {
    // Only the request is noted; the post's statuses stay as they are until a test changes them.
    groupRetries.push_back(messageId);
    co_return;
}

std::optional<std::vector<std::string>> FakeCarrier::groupPostStatuses(const std::string& groupId,
                                                                       const std::string& messageId) const {
    const auto found = posts.find(messageId);
    // The post must also belong to the group asked for. A known post id under another group gives
    // no result, just like an unknown one.
    if (found == posts.end() || found->second.groupId != groupId) return std::nullopt;
    return found->second.statuses;
}

QCoro::Task<void> FakeCarrier::recordLocalMessage(std::string contactId, std::optional<ProtocolTime>) {
    recorded.push_back(contactId);
    co_return;
}

// --- records -------------------------------------------------------------------------

const FeatureRecord* FakeRecordStore::find(const std::string& id) const {
    // The pointer leads into the record list and is valid only until a record is added or removed.
    for (const auto& record : records) {
        if (record.id == id) return &record;
    }
    return nullptr;
}

void FakeRecordStore::set(const std::string& id, const std::string& data) {
    // Counts writes per id, overwrites included, so a test can see whether the service saved a
    // record again. An existing record keeps its place in the list; a new one goes to the end.
    ++writes[id];
    for (auto& record : records) {
        if (record.id == id) {
            record.data = data;
            return;
        }
    }
    records.push_back(FeatureRecord{kNameSpace, id, data, 0});
}

QCoro::Task<std::vector<FeatureRecord>> FakeRecordStore::list() {
    if (failList) throw StateError("Storage unavailable");
    // A copy: the coroutine's return would move out of the member.
    co_return std::vector<FeatureRecord>(records);
}

QCoro::Task<void> FakeRecordStore::put(std::string id, std::string data) {
    // The entry "*" makes the put of any id fail. A failed put neither changes the record nor
    // counts as a write.
    if (failPuts.count(id) || failPuts.count("*")) throw StateError("Storage unavailable");
    set(id, data);
    co_return;
}

QCoro::Task<void> FakeRecordStore::commit(FeatureUpserts upserts, FeatureDeletes deletes) {
    // The failure comes before the first change, so a commit applies either completely or not at
    // all. Deletes run before upserts, so an id given in both ends up stored.
    if (failCommit) throw StateError("Storage unavailable");
    for (const auto& id : deletes) {
        std::erase_if(records, [&](const FeatureRecord& record) { return record.id == id; });
    }
    for (const auto& [id, data] : upserts) set(id, data);
    co_return;
}

// --- the fixture ---------------------------------------------------------------------

ArrivalSenderTest::ArrivalSenderTest()
    : reach(std::make_shared<FakeReach>(timers)),
      carrier(std::make_shared<FakeCarrier>()),
      store(std::make_shared<FakeRecordStore>()) {}

ArrivalSenderTest::~ArrivalSenderTest() { close(); }

// The service gets pointers to the fixture's timers and updates, and callbacks that use the
// fixture, so it must not outlive the fixture. Calling this again after close() starts a new
// service on the records the last one left.
std::shared_ptr<ArrivalSenderService> ArrivalSenderTest::makeService(bool init) {
    ArrivalSenderService::Inputs inputs;
    inputs.reach = reach;
    inputs.carrier = carrier;
    inputs.store = store;
    inputs.timers = &timers;
    inputs.updatedMessages = &updates;
    inputs.newToken = [this] { return nextToken(); };
    inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
    service = std::make_shared<ArrivalSenderService>(std::move(inputs));
    if (init) service->onInit();
    // Waits until the service is ready, so tests can look at its state straight away.
    run(ulvox::test::awaitResult(service->ready()));
    return service;
}

void ArrivalSenderTest::close() {
    // A test may close the service itself; the destructor's second call then finds none and does
    // nothing.
    if (!service) return;
    try {
        run(service->onClose());
    } catch (const std::exception&) {
        // A test that made the checkpoint fail has already looked at it.
    }
    // Reached after a failed close as well, so the fixture lets go of the service in either case.
    service.reset();
}

std::string ArrivalSenderTest::tokenNumber(int number) {
    auto digits = std::to_string(number);
    return "t" + std::string(23 - digits.size(), '0') + digits;
}

std::string ArrivalSenderTest::nextToken() { return tokenNumber(++tokens); }

PrivateTarget ArrivalSenderTest::contact(const std::string& id) {
    // A contact is registered once. Asking for it again keeps a blocked or consent flag that the
    // test has changed.
    const auto known = std::any_of(reach->contacts.begin(), reach->contacts.end(),
                                   [&](const auto& entry) { return entry.first == id; });
    if (!known) reach->contacts.emplace_back(id, FakeContact{"Name " + id});
    return PrivateTarget(id, "Name " + id);
}

PrivateTarget ArrivalSenderTest::groupTarget(const std::string& id, std::int64_t epoch) {
    // The epoch is used for a new group only, but the target always carries it. Calling this with
    // another epoch for an existing group gives a target that no longer matches the group.
    if (!reach->group(id)) reach->addGroup(id, epoch);
    return PrivateTarget(id, "Group " + id, epoch);
}

std::vector<PrivateTarget> ArrivalSenderTest::contacts(int count) {
    std::vector<PrivateTarget> targets;
    for (int index = 0; index < count; ++index) targets.push_back(contact("c" + std::to_string(index)));
    return targets;
}

std::string ArrivalSenderTest::textFor(const ArrivalCheckIn& checkIn) {
    return "Arrival check-in, revision " + std::to_string(checkIn.revision());
}

ArrivalDelivery ArrivalSenderTest::delivery(const std::string& token, const PrivateTarget& target,
                                            ArrivalDeliveryState state, std::optional<std::string> messageId,
                                            std::optional<ProtocolTime> created) {
    const ArrivalCheckIn checkIn("Abc_def-0123456789ABCDEF", 0, ArrivalState::active, 600);
    return ArrivalDelivery(token, target, checkIn, "text", created.value_or(reach->now()), "Ann", state, std::nullopt,
                           std::move(messageId));
}

void ArrivalSenderTest::storeDelivery(const ArrivalDelivery& delivery, const std::string& owner) {
    store->set(delivery.token(), savedJob(delivery, owner));
    // Drops the write count of the prepared record, so that later counts show the service's own
    // writes alone.
    store->writes.erase(delivery.token());
}

// Returns a copy from the service's current list, or nothing once the delivery is gone, so call it
// again after each step.
std::optional<ArrivalDelivery> ArrivalSenderTest::deliveryOf(const std::string& token) const {
    for (const auto& delivery : service->deliveries().value()) {
        if (delivery.token() == token) return delivery;
    }
    return std::nullopt;
}

}  // namespace ulvox::arrival::test
