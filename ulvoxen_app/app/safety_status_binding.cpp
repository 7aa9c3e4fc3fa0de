/*
 * Connects the safety status service to the transport's groups, the feature store and the
 * preferences. The host turns group records into plain views and posts through the transport;
 * without a transport it offers no groups, and asking for the own id or posting throws.
 * installSafetyStatusFeature puts the host and records into one binding, builds the service on
 * references to it, registers the service twice and lets the transport's resume reach it through a
 * weak pointer.
 */
#include "ulvoxen_app/app/safety_status_binding.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/safety/status/feature_safety_records.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

constexpr const char* kGroupsUnavailable = "Groups unavailable";

class TransportSafetyHost final : public safety::SafetyStatusHost {
public:
    explicit TransportSafetyHost(std::shared_ptr<transport::TransportService> transport)
        : m_transport(std::move(transport)) {}

    ProtocolTime now() const override {
        if (m_transport) return m_transport->now();
        return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    }
    std::string newToken() override { return ulvox::newToken(); }
    std::string localDeviceId() const override {
        if (!m_transport) throw StateError(kGroupsUnavailable);
        return m_transport->groupEntries().localGroupMemberId();
    }
    bool groupsStarted() const override { return m_transport && m_transport->groupState().groupsReady(); }
    bool groupQuarantined(const std::string& id) const override {
        if (!m_transport) return false;
        const auto& groups = m_transport->groupState();
        return groups.hasEngine() && groups.engine().quarantinedGroups().contains(id);
    }
    std::vector<safety::SafetyGroupView> groups() const override {
        std::vector<safety::SafetyGroupView> views;
        if (!m_transport) return views;
        // Asked once for the whole list, and only after the transport check, because localDeviceId
        // throws without a transport.
        const std::string self = localDeviceId();
        for (const auto& record : m_transport->groupState().groups()) {
            if (record) views.push_back(view(*record, self));
        }
        return views;
    }
    std::optional<safety::SafetyGroupView> group(const std::string& id) const override {
        const auto record = find(id);
        if (!record) return std::nullopt;
        return view(*record, localDeviceId());
    }
    // Looks for an own safety post that already carries this token: the author, the flag and the
    // text must match, and the id must end in a colon and the token with something before it. For
    // token "ab12" the suffix is ":ab12", 5 characters, so "x7:ab12" fits and ":ab12" alone fails
    // the size test. An entry lacking one of the three texts is passed over.
    bool holdsSafetyPost(const std::string& groupId, const std::string& token,
                         const std::string& text) const override {
        const auto record = find(groupId);
        if (!record) return false;
        const std::string self = localDeviceId();
        const std::string suffix = ":" + token;
        return std::any_of(record->messages.begin(), record->messages.end(), [&](const GroupEntryMap& entry) {
            if (!entry) return false;
            const std::string* id = entry->get("id").text();
            const std::string* author = entry->get("author").text();
            const std::string* posted = entry->get("text").text();
            return id != nullptr && author != nullptr && posted != nullptr && *author == self &&
                   id->size() > suffix.size() && id->ends_with(suffix) && entry->get("safety").isTrue() &&
                   *posted == text;
        });
    }
    QCoro::Task<void> postSafety(std::string groupId, std::string text, std::int64_t epoch,
                                 std::string token) override {
        // Thrown inside the coroutine, so the error reaches whoever awaits the task.
        if (!m_transport) throw StateError(kGroupsUnavailable);
        GroupPostRequest request;
        request.groupId = std::move(groupId);
        request.text = std::move(text);
        request.expectedEpoch = epoch;
        request.safetyStatus = true;
        request.safetyToken = std::move(token);
        auto posting = m_transport->groupEntries().postGroup(std::move(request));
        co_await posting;
    }

private:
    // Returns a shared pointer, so the record stays alive for the caller even if the transport's
    // list changes meanwhile. Null means no transport or no group with this id.
    std::shared_ptr<const PrivateGroup> find(const std::string& id) const {
        if (!m_transport) return nullptr;
        for (const auto& record : m_transport->groupState().groups()) {
            if (record && record->id() == id) return record;
        }
        return nullptr;
    }
    // Dereferences the transport without a test: callers hold a record that came from it. For
    // joined members {self}, joinedByLocal is true and otherJoined is false. memberNames gets one
    // entry per joined member, an empty one where the roster has no profile, so its positions
    // follow group.joined.
    safety::SafetyGroupView view(const PrivateGroup& group, const std::string& self) const {
        safety::SafetyGroupView made;
        made.id = group.id();
        made.name = group.name();
        made.epoch = group.epoch();
        made.permitted = m_transport->groupEntries().groupPermitted(group);
        made.accepted = group.accepted;
        made.declined = group.declined;
        made.rosterHasLocal = group.member(self) != nullptr;
        made.joinedByLocal = std::find(group.joined.begin(), group.joined.end(), self) != group.joined.end();
        made.otherJoined = std::any_of(group.joined.begin(), group.joined.end(),
                                       [&](const std::string& member) { return member != self; });
        for (const std::string& member : group.joined) {
            const PeerProfile* profile = group.member(member);
            made.memberNames.push_back(profile != nullptr ? profile->name : std::string());
        }
        return made;
    }

    std::shared_ptr<transport::TransportService> m_transport;
};

// What the service reaches through references, kept alive beside it.
struct SafetyStatusBinding {
    // Declared first and so destroyed last: the records were built on the store these inputs hold.
    SafetyStatusBindingInputs inputs;
    TransportSafetyHost host;
    safety::FeatureSafetyRecords records;
};

class SafetyStatusTransportFeature final : public transport::TransportFeature {
public:
    explicit SafetyStatusTransportFeature(std::weak_ptr<safety::SafetyStatusService> service)
        : m_service(std::move(service)) {}

    // No wire type of its own: the status travels in group posts.
    transport::FeatureRegistration registration() override { return {"safetyStatus", {}}; }
    // The transport owns this feature, so the weak pointer keeps it from holding the service
    // alive. A service that is gone, closed or without pending work is left alone.
    void resume() override {
        if (const auto service = m_service.lock(); service && !service->isClosed() && service->hasPending()) {
            service->resume();
        }
    }

private:
    std::weak_ptr<safety::SafetyStatusService> m_service;
};

}  // namespace

std::shared_ptr<safety::SafetyStatusService> installSafetyStatusFeature(AppServices& services,
                                                                       SafetyStatusBindingInputs inputs) {
    if (!inputs.preferences || !inputs.store || inputs.timers == nullptr) {
        throw ArgumentError("The safety status needs its preferences, store and timers");
    }
    // The inputs are copied, not moved, because the transport is needed again below. The service
    // then refers to the binding's members rather than to this function's argument.
    auto binding = std::make_shared<SafetyStatusBinding>(
        SafetyStatusBinding{inputs, TransportSafetyHost(inputs.transport), safety::FeatureSafetyRecords(*inputs.store)});
    auto service = std::make_shared<safety::SafetyStatusService>(*binding->inputs.preferences, binding->records,
                                                                 binding->host, *binding->inputs.timers);
    // The disposer does nothing when called; its capture holds the binding, and with it the host
    // and records the service refers to, for as long as the graph keeps the disposer.
    services.registerService<SafetyStatusService>(service, [binding](SafetyStatusService&) {});
    services.registerService(service);
    if (inputs.transport) {
        inputs.transport->features().add(std::make_unique<SafetyStatusTransportFeature>(service));
    }
    return service;
}

}  // namespace ulvox
