#include "ulvox_transport/groups/group_arrival_retry.h"

#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/arrival_check_in.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_transport/groups/group_engine_core.h"
#include "ulvox_transport/groups/group_parcels.h"

namespace ulvox {

QCoro::Task<void> retryGroupArrival(GroupEngineCore& core, std::string groupId, std::string messageId,
                                    std::int64_t epoch) {
    std::function<QCoro::Task<void>()> mutation = [&core, groupId, messageId, epoch]() -> QCoro::Task<void> {
        core.purge();
        PrivateGroup* group = core.state.editGroup(groupId);
        const std::string local = core.localId();
        if (group == nullptr || !core.permitted(*group) || !group->accepted || group->declined ||
            group->epoch() != epoch || !groupListHas(group->joined, local)) {
            throw StateError("Arrival recipients changed");
        }
        GroupEntry entry;
        for (const auto& held : group->messages) {
            if (held->get("id") == Value(messageId)) {
                entry = held;
                break;
            }
        }
        const auto arrival = entry ? ArrivalCheckIn::tryParse(entry->get("arrival")) : std::nullopt;
        if (!entry || entry->get("author") != Value(local) || !arrival) {
            throw StateError("Original arrival unavailable");
        }
        ValueMap statuses = entry->get("status").isMap() ? entry->get("status").asMap() : ValueMap{};
        std::vector<std::pair<std::string, const PeerProfile*>> failed;
        for (const auto& [member, status] : statuses) {
            if (status != Value("failed") || !member.isText()) continue;
            const std::string& id = *member.text();
            failed.emplace_back(id, group->hasRosterEntry(id) ? group->member(id) : nullptr);
        }
        for (const auto& [id, profile] : failed) {
            if (profile == nullptr || !groupListHas(group->joined, id) || core.blocked(id) || !profile->identity) {
                throw StateError("Arrival recipients changed");
            }
        }
        if (core.state.tables.queue.size() - carriedGroupQueueEntries(core) + failed.size() >
            GroupEngineState::kMaxQueue) {
            throw StateError("Group queue full");
        }
        if (failed.empty()) co_return;
        ValueMap content;
        content.append("message", messageId);
        content.append("text", entry->get("text"));
        content.append("contentType", "text");
        content.append("arrival", arrival->toJson());
        const std::string contentText = toJsonText(Value(std::move(content)));
        GroupEnqueueOptions options;
        options.priority = groupPostPriority(groupPostPriorityPayload(*entry));
        for (const auto& [id, profile] : failed) {
            const std::string parcelId = groupId + ":" + messageId + ":" + id;
            ValueMap body;
            body.append("id", parcelId);
            body.append("kind", "post");
            body.append("group", groupId);
            body.append("epoch", group->epoch());
            body.append("author", local);
            body.append("target", id);
            body.append("sequence", entry->get("sequence"));
            body.append("message", messageId);
            body.append("sealed", Value(SealedPayload::seal(*profile->identity, contentText,
                                                            groupPostContext(groupId, group->epoch(), parcelId))));
            enqueueGroupPacket(core, signGroupPacket(core, std::move(body)), groupId, options);
            statuses.set(id, "pending");
        }
        ValueMap& edited = core.state.editMessage(*group, entry);
        edited.set("status", Value(std::move(statuses)));
        edited.set("expires", core.nowMs() + kGroupLifetimeMs);
        co_return;
    };
    auto changing = core.state.change(std::move(mutation));
    co_await changing;
    if (core.kick) core.kick();
}

}  // namespace ulvox
