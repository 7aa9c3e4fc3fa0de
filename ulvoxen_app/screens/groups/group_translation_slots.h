// GroupTranslationSlots: the translation side of one group conversation:
// the conversation's slots (ConversationTranslationSlots under the group's
// reference, the automatic source read once when the screen opens and set
// or switched off from the menu's sheet) given only to another member's
// shown messages, each translatable while the group, its epoch, the author
// and the post stay as they were. The binding to the registry is
// groupTranslationSlotPorts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "ulvox_protocol/groups/private_group.h"
#include "ulvoxen_app/screens/bubbles/conversation_translation_slots.h"

namespace ulvox {

class AppServices;
class MessageTranslationController;

// Whether a group message may still be translated.
class GroupTranslationAvailability {
public:
    using Check = std::function<bool()>;
    virtual ~GroupTranslationAvailability() = default;
    // Holds while the message may still be translated (the group, its
    // epoch, the author and the post unchanged).
    virtual Check availability(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message) = 0;
};

struct GroupTranslationSlotPorts {
    std::shared_ptr<ConversationTranslationPort> translation;
    std::shared_ptr<GroupTranslationAvailability> availability;
};

class GroupTranslationSlots {
public:
    // `changed` runs when the automatic source changed.
    GroupTranslationSlots(std::string groupId, GroupTranslationSlotPorts ports, std::function<void()> changed);

    bool hasRuntime() const { return m_slots.hasRuntime(); }
    // The preferences are registered: the menu's sheet can set the source.
    bool hasPreferences() const { return m_slots.hasPreferences(); }
    const std::optional<std::string>& source() const { return m_slots.source(); }
    std::uint64_t generation() const { return m_slots.generation(); }

    // A pass over the shown messages: the slots asked for by slotFor during
    // it are kept, the others (messages no longer shown, or no longer
    // translatable) are dropped by endPass.
    void beginPass() { m_slots.beginPass(); }
    void endPass() { m_slots.endPass(); }
    // The message's slot, made on first use, with the text, the source and
    // whether it is an SOS; null without a runtime or a message.
    MessageTranslationController* slotFor(const std::shared_ptr<const PrivateGroup>& group, const GroupEntryMap& message,
                                          const std::string& id, const QString& text, bool sos);
    MessageTranslationController* existing(const std::string& id) const { return m_slots.existing(id); }
    // Reads the stored source once; applied only when no user change came
    // in between and it differs.
    void load() { m_slots.load(); }
    // Opens the source sheet; its answer is applied only when it is the
    // last change asked for.
    void change() { m_slots.change(); }

private:
    std::shared_ptr<GroupTranslationAvailability> m_availability;
    ConversationTranslationSlots m_slots;
};

// The slots' ports over the registry: the runtime and preferences when
// registered, each slot attached to the registry with the interface's
// locale, `routeCurrent` and the source choice over the current screen,
// and the availability of the message as the group engine holds it.
GroupTranslationSlotPorts groupTranslationSlotPorts(AppServices& services, std::string groupId,
                                                    std::function<bool()> routeCurrent);

}  // namespace ulvox
