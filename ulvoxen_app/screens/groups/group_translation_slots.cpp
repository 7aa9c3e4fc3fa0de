/*
 * Hands out translation controllers for a group's messages, together with the check that belongs
 * to each message. slotFor passes the text and a builder for that check on to m_slots, and the
 * builder asks the availability port. groupTranslationSlotPorts fills the port with a
 * RegistryGroupAvailability, whose readers look the services up through weak pointers on each
 * call, so they follow the current state instead of a snapshot.
 */
#include "ulvoxen_app/screens/groups/group_translation_slots.h"

#include <chrono>
#include <utility>
#include <vector>

#include <QDateTime>

#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/groups/group_bubble_translation.h"
#include "ulvoxen_app/screens/groups/group_chat_rules.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

// The ports are split here: availability stays with this object, while the translation port goes
// to m_slots along with the conversation key and the change callback.
GroupTranslationSlots::GroupTranslationSlots(std::string groupId, GroupTranslationSlotPorts ports,
                                             std::function<void()> changed)
    : m_availability(std::move(ports.availability)),
      m_slots(TranslationConversationKey{std::move(groupId), TranslationConversationKind::group},
              std::move(ports.translation), std::move(changed)) {}

MessageTranslationController* GroupTranslationSlots::slotFor(const std::shared_ptr<const PrivateGroup>& group,
                                                             const GroupEntryMap& message, const std::string& id,
                                                             const QString& text, bool sos) {
    // Without a message or a runtime there is no slot, so callers have to expect null.
    if (!message || !hasRuntime()) return nullptr;
    // The builder captures by reference, so it is valid only during this call and must not be
    // kept; without an availability port it returns an empty Check.
    const std::function<GroupTranslationAvailability::Check()> makeCheck = [&]() -> GroupTranslationAvailability::Check {
        if (!m_availability) return {};
        return m_availability->availability(group, message);
    };
    return m_slots.slotFor(id, text, sos, makeCheck);
}

namespace {

// What the group engine and the block lists hold now, for the availability
// of one message.
class RegistryGroupAvailability final : public GroupTranslationAvailability {
public:
    // Asks contains before read for each service, so one that is not registered leaves its pointer
    // empty and the readers below use their defaults.
    explicit RegistryGroupAvailability(AppServices& services)
        : m_groups(services.contains<GroupScreensTransport>() ? services.read<GroupScreensTransport>() : nullptr),
          m_policy(services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr),
          m_blocked(services.contains<BlacklistService>() ? services.read<BlacklistService>() : nullptr) {}

    Check availability(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message) override {
        GroupTranslationPorts test;
        // The weak pointers are copied into locals so that the readers capture these and not this
        // object.
        const std::weak_ptr<GroupScreensTransport> weak = m_groups;
        const std::weak_ptr<CommunityPolicyService> weakPolicy = m_policy;
        const std::weak_ptr<BlacklistService> weakList = m_blocked;
        // A transport that is gone reads as no groups here and as no permission in the next
        // reader.
        test.groups = [weak] {
            const auto service = weak.lock();
            return service ? service->groupState().groups() : std::vector<GroupRecord>{};
        };
        test.groupPermitted = [weak](const PrivateGroup& held) {
            const auto service = weak.lock();
            return service && service->groupEntries().groupPermitted(held);
        };
        // Without a block list nobody counts as blacklisted.
        test.blacklisted = [weakList](const std::string& author) {
            const auto list = weakList.lock();
            return list && list->isBlacklisted(author);
        };
        // Prefers the engine's clock and falls back to the system clock when the transport, the
        // engine or its clock function is missing. The cast cuts off fractions of a millisecond:
        // 1,500,900 microseconds become 1500.
        test.nowMs = [weak] {
            const auto service = weak.lock();
            const std::shared_ptr<PrivateGroupEngine> engine =
                service ? service->groupState().sharedEngine() : nullptr;
            if (!engine || !engine->inputs().now) return QDateTime::currentMSecsSinceEpoch();
            return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           engine->inputs().now().time_since_epoch())
                                           .count());
        };
        // Without a policy service the message counts as shown, the opposite of the permission
        // default above. The group goes unused, as the policy is asked by the message's id and
        // author.
        test.showsGroupMessage = [weakPolicy](const PrivateGroup&, const ValueMap& shown) {
            const auto policy = weakPolicy.lock();
            return !policy || policy->showsGroupMessage(groupText(shown, "id"), groupText(shown, "author"));
        };
        return groupBubbleTranslationAvailability(std::move(test), std::move(group), std::move(message));
    }

private:
    // A screen's slots never keep the services alive.
    std::weak_ptr<GroupScreensTransport> m_groups;
    std::weak_ptr<CommunityPolicyService> m_policy;
    std::weak_ptr<BlacklistService> m_blocked;
};

}  // namespace

// Builds the key the same way as the GroupTranslationSlots constructor, so both must be given the
// same group id to mean the same conversation. routeCurrent goes to the translation port only; the
// availability readers do not ask about the route.
GroupTranslationSlotPorts groupTranslationSlotPorts(AppServices& services, std::string groupId,
                                                    std::function<bool()> routeCurrent) {
    GroupTranslationSlotPorts ports;
    ports.translation = registryConversationTranslation(
        services, TranslationConversationKey{std::move(groupId), TranslationConversationKind::group},
        std::move(routeCurrent));
    ports.availability = std::make_shared<RegistryGroupAvailability>(services);
    return ports;
}

}  // namespace ulvox
